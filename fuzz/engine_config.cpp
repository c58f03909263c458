// Engine configurations as the backend sends them: decoding, the encoding
// that the service receives and the per-connection adaptation. A document
// that decodes must survive its own round trip unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "fuzz_common.h"
#include "vpnmanager/engine_config.h"

using namespace velmora;
using namespace velmora::model;
using namespace velmora::vpnmanager;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = parseEngineConfig(text);
  // The unordered reading (a server record parsed without key order) agrees.
  if (checkJSONDepth(text)) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded()) FUZZ_CHECK(decodeEngineConfig(j).has_value() == c.has_value());
  }
  if (!c) return 0;
  const std::string dumped = c->Dump();
  auto again = parseEngineConfig(dumped);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Dump() == dumped);
  for (bool withSocksTun : {false, true}) {
    const AdaptSettings values{"https://127.0.0.1/dns-query", "echo.test"};
    auto a = AdaptEngineConfig(*c, values, 1080, "192.0.2.1", withSocksTun, {"a.test"}, {"10.0.0.0/8"}, {"fd00::/8"});
    if (!a) continue;
    auto adapted = parseEngineConfig(a->Dump());
    FUZZ_CHECK(adapted.has_value());
    FUZZ_CHECK(adapted->Inbounds && adapted->Inbounds->front().Port == "1080");
  }
  FUZZ_CHECK(c->Dump() == dumped);  // the source is never touched
  return 0;
}
