// DNS responses as any UDP, TCP or DoT peer may send them, read by the
// resolvers and the transports' own lookups; leaks count as findings.
#include <cstdint>
#include <string>
#include <vector>

#include "api/dnswire.h"
#include "dnsutils/message.h"
#include "fuzz_common.h"

using namespace velmora;

namespace {

using Wire = std::vector<std::uint8_t>;

// Past a name at `pos`; false when it runs off the end.
bool skipName(const Wire& w, std::size_t& pos) {
  while (pos < w.size()) {
    const std::uint8_t len = w[pos];
    if ((len & 0xC0) != 0) return (pos += 2) <= w.size();
    pos += 1 + len;
    if (len == 0) return true;
  }
  return false;
}

unsigned read16(const Wire& w, std::size_t at) {
  return static_cast<unsigned>(w[at] << 8 | w[at + 1]);
}

// The same message with the additional count set to the records that
// follow the header's questions, answers and authority records, so that a
// mutation adding or removing a record still reaches the record parser.
Wire withCountedRecords(Wire w) {
  if (w.size() < 12) return w;
  std::size_t pos = 12;
  for (unsigned i = 0; i < read16(w, 4); ++i) {
    if (!skipName(w, pos) || (pos += 4) > w.size()) return w;
  }
  unsigned records = 0;
  while (pos < w.size() && records < 0xFFFF) {
    if (!skipName(w, pos) || pos + 10 > w.size()) break;
    pos += 10 + read16(w, pos + 8);
    if (pos > w.size()) break;
    ++records;
  }
  const unsigned before = read16(w, 6) + read16(w, 8);
  const unsigned additional = records > before ? records - before : 0;
  w[10] = static_cast<std::uint8_t>(additional >> 8);
  w[11] = static_cast<std::uint8_t>(additional & 0xFF);
  return w;
}

void parse(const Wire& wire) {
  if (auto r = dnsutils::parseResponse(wire)) {
    (void)dnsutils::rcodeName(r->rcode);
    for (const auto& a : r->answers) FUZZ_CHECK(a.type != 1 || a.address.empty() || a.address.size() <= 15);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Wire wire(data, data + size);
  parse(wire);
  parse(withCountedRecords(wire));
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
