#pragma once
// Resolution that does not depend on the system's DNS settings, which may be
// filtered or point into a tunnel that is not up yet: the backend's DNS
// servers inside the mesh network, asked one after the other, and a race of
// plain queries to public resolvers. The caller names the servers (the
// deployment settings hold them).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::dnsutils {

// Record type numbers.
inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeNS = 2;
inline constexpr std::uint16_t TypeCNAME = 5;
inline constexpr std::uint16_t TypePTR = 12;
inline constexpr std::uint16_t TypeMX = 15;
inline constexpr std::uint16_t TypeTXT = 16;
inline constexpr std::uint16_t TypeAAAA = 28;
inline constexpr std::uint16_t TypeSRV = 33;

// The servers the lookups below ask.
struct ResolverSettings {
  std::vector<std::string> mesh;             // the mesh DNS servers: "[ipv6]:port" or "[ipv6]"
  std::vector<std::string> publicResolvers;  // "ip" (port 53) or "ip:port"
};

// Asks the mesh DNS servers in order; answers an IP literal for A/AAAA itself.
Result<std::vector<std::string>> GetDNSRecordsYgg(const Context& ctx, const ResolverSettings& resolvers,
                                                  const std::string& domain, std::uint16_t recordType);

// Races UDP and TCP queries to every public resolver within one 5-second
// budget; the first answer with records wins.
Result<std::vector<std::string>> GetDNSRecords(const Context& ctx, const ResolverSettings& resolvers,
                                               const std::string& domain, std::uint16_t recordType);

// The first TXT text of `domain` from the public race ("" when the answer
// holds none).
Result<std::string> GetTXTFromDomain(const ResolverSettings& resolvers, const std::string& domain);

// A type given as a mnemonic ("A", "txt", "SRV") or as a number.
Result<std::uint16_t> ParseRecordType(std::string_view text);

}  // namespace velmora::dnsutils
