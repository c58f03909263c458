#pragma once
// DNS messages for the transports' own resolvers: one-question queries and
// the address answers taken from a response.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::api::dnswire {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

// A recursive query for `name` (made fully qualified) in wire form.
Result<std::string> buildQuery(const std::string& name, std::uint16_t qtype, std::uint16_t id);

// The id of a wire message, or -1 when it is too short.
int messageId(const std::string& wire);

// Address texts of the `qtype` answers of a response to `host`.
// NXDOMAIN reads "lookup HOST: no such host"; other failure codes
// "lookup HOST: server misbehaving".
Result<std::vector<std::string>> parseAddresses(const std::string& wire, const std::string& host,
                                                std::uint16_t qtype);

}  // namespace velmora::api::dnswire
