#pragma once
// Domain names to their ASCII form: every label holding a non-ASCII character
// becomes "xn--" + its Punycode (RFC 3492). Nothing else is mapped or
// checked: case, hyphens and ASCII labels stay as they are.
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::settings {

// The Punycode of one label's UTF-8 text (without the "xn--" prefix).
Result<std::string> punycodeEncode(std::string_view utf8Label);
// Fails on text that is not UTF-8.
Result<std::string> domainToASCII(std::string_view domain);

}  // namespace velmora::settings
