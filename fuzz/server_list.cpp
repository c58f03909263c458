// The backend's server list (also read back from the settings at every
// start) and collection search results, with the record operations that
// work on the decoded texts.
#include <cstdint>
#include <string>

#include "api/documents.h"
#include "fuzz_common.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto list = api::ParseVPNJSONNew(text)) {
    for (const auto& s : list->first) {
      FUZZ_CHECK(s);
      (void)s->NamePretty();
      (void)s->TunnelWindowsServiceName();
      (void)s->TunnelFileName();
      (void)s->IPCCommandsWithEndpoint(s->Domain() + ":" + s->port());
      FUZZ_CHECK(s->DNSList().size() == 2);
      if (s->Vless) (void)s->Vless->Dump();
    }
  }
  if (auto found = api::DecodeDomainCollectionSearch(text)) {
    for (const auto& c : *found) {
      FUZZ_CHECK(!c.Enabled);
      (void)c.DomainsString();
      (void)c.Valdi();
      (void)model::toJSON(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return 0;
}
