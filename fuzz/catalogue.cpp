// A message catalogue and every message of it filled in, as T() does.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "i18nutil/i18n.h"

using namespace velmora;
using namespace velmora::i18nutil;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const NamedValues values{{"Name", "Work"}, {"Count", 3}, {"Version", "2.8.2"}};
  (void)fill(text, values);
  auto bundle = std::make_shared<Bundle>("en");
  if (!bundle->addMessages("en", text)) return 0;
  Localizer l(bundle, "ru");  // no Russian catalogue: English answers
  for (const auto& [id, message] : *bundle->messages("en")) {
    auto got = l.Localize(id, values);
    FUZZ_CHECK(got.has_value() == fill(message, values).has_value());
  }
  return 0;
}
