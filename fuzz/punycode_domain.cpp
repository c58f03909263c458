// Punycode and the two domain conversions: the proxied-domain lists of the
// settings and the validation of what the user types in.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/punycode.h"
#include "fuzz_common.h"
#include "gui/domain_name.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cps = decodeUTF8(text)) {
    if (auto enc = punycodeEncode(*cps)) {
      auto dec = punycodeDecode(*enc);
      FUZZ_CHECK(dec.has_value() && *dec == *cps);
    }
  }
  if (auto dec = punycodeDecode(text)) (void)punycodeEncode(*dec);
  auto listForm = domainToASCII(text);
  auto checkedForm = domainToASCII(text, ACELabels::MustDecode);
  // Both encode non-ASCII labels the same way; only the checked form also
  // requires "xn--" labels to decode.
  if (listForm && checkedForm) FUZZ_CHECK(*listForm == *checkedForm);
  if (checkedForm) FUZZ_CHECK(listForm.has_value());
  if (gui::isValidDomain(text)) FUZZ_CHECK(checkedForm && checkedForm->size() <= 253);
  return 0;
}
