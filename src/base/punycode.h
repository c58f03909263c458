#pragma once
// Punycode (RFC 3492) of single labels, and the strict UTF-8 decoding it
// needs. Which labels get encoded, and what else is checked, is the caller's
// business (domain lists and domain validation have different rules).
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
Result<std::u32string> decodeUTF8(std::string_view s);
// Without the "xn--" prefix.
Result<std::string> punycodeEncode(const std::u32string& label);
Result<std::string> punycodeEncodeUTF8(std::string_view utf8Label);
Result<std::u32string> punycodeDecode(std::string_view encoded);

}  // namespace velmora
