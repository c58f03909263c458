/*
 * Wraps the dnsutils query builder and response parser for the transports' resolvers, adding their
 * own error texts. buildQuery stamps the caller's id into the built query. messageId reads that id
 * back from the first two bytes. parseAddresses turns the response code into an error and keeps
 * only the answers of the requested type.
 */
#include "api/dnswire.h"

#include "base/format.h"
#include "dnsutils/message.h"

// The transports' resolvers speak the same wire format as the resolvers of
// dnsutils; only the error texts are their own.
namespace velmora::api::dnswire {

Result<std::string> buildQuery(const std::string& name, std::uint16_t qtype, std::uint16_t id) {
  auto q = dnsutils::buildQuery(name, qtype);
  if (!q) return fail(sformat("lookup %s: invalid domain name", name));
  std::string out(q->wire.begin(), q->wire.end());
  // The id goes into the first two header bytes, big-endian: id 0x1234 gives bytes 0x12, 0x34.
  out[0] = static_cast<char>(id >> 8);
  out[1] = static_cast<char>(id & 0xFF);
  return out;
}

int messageId(const std::string& wire) {
  if (wire.size() < 2) return -1;
  // The bytes 0x12, 0x34 read back as 4660.
  return (static_cast<unsigned char>(wire[0]) << 8) | static_cast<unsigned char>(wire[1]);
}

Result<std::vector<std::string>> parseAddresses(const std::string& wire, const std::string& host,
                                                std::uint16_t qtype) {
  auto r = dnsutils::parseResponse(std::vector<std::uint8_t>(wire.begin(), wire.end()));
  if (!r) return fail(sformat("lookup %s: cannot unmarshal DNS message", host));
  constexpr int kNoError = 0, kNxDomain = 3;
  // Response code 3 is NXDOMAIN in the DNS standard.
  if (r->rcode == kNxDomain) return fail(sformat("lookup %s: no such host", host));
  if (r->rcode != kNoError) return fail(sformat("lookup %s: server misbehaving", host));
  std::vector<std::string> out;
  for (const auto& a : r->answers) {
    // Answers of other types, or without an address, are skipped. A NOERROR response with none
    // left gives an empty list, not an error.
    if (a.type == qtype && !a.address.empty()) out.push_back(a.address);
  }
  return out;
}

}  // namespace velmora::api::dnswire
