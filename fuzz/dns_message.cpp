// DNS responses as any UDP, TCP or DoT peer may send them, read by the
// resolvers and the transports' own lookups; leaks count as findings.
#include <cstdint>
#include <string>
#include <vector>

#include "api/dnswire.h"
#include "dnsutils/message.h"
#include "fuzz_common.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> wire(data, data + size);
  if (auto r = dnsutils::parseResponse(wire)) {
    (void)dnsutils::rcodeName(r->rcode);
    for (const auto& a : r->answers) FUZZ_CHECK(a.type != 1 || a.address.empty() || a.address.size() <= 15);
  }
  const std::string text(wire.begin(), wire.end());
  for (std::uint16_t type : {api::dnswire::kTypeA, api::dnswire::kTypeAAAA}) {
    (void)api::dnswire::parseAddresses(text, "host.test", type);
  }
  (void)api::dnswire::messageId(text);
  // Query building takes names from outside too (server endpoints).
  if (size > 2) {
    const std::string name(text.begin() + 2, text.end());
    if (auto q = dnsutils::buildQuery(name, static_cast<std::uint16_t>(data[0] << 8 | data[1]))) {
      FUZZ_CHECK(dnsutils::parseResponse(q->wire).has_value());
    }
  }
  return 0;
}
