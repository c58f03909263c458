#pragma once
// DNS wire format (ldns) reduced to what the resolvers need: one query, and
// the response code plus the answer records of a response.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::dnsutils {

struct Query {
  std::vector<std::uint8_t> wire;
  std::uint16_t id = 0;
};

// One question for `name` (made fully qualified), class IN, recursion desired.
Result<Query> buildQuery(const std::string& name, std::uint16_t type);

struct Answer {
  std::uint16_t type = 0;
  std::string address;           // A, AAAA
  std::vector<std::string> txt;  // TXT strings, raw
  std::string name;              // NS, CNAME, PTR target; MX host; SRV target
  std::uint16_t preference = 0;  // MX
  std::uint16_t priority = 0;    // SRV
  std::uint16_t weight = 0;      // SRV
  std::uint16_t port = 0;        // SRV
};

struct Response {
  int rcode = 0;
  std::vector<Answer> answers;  // answer section, in order
};

Result<Response> parseResponse(const std::vector<std::uint8_t>& wire);

// The response code's standard mnemonic (NXDOMAIN, SERVFAIL…), else its number.
std::string rcodeName(int rcode);

}  // namespace velmora::dnsutils
