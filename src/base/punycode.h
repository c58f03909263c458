#pragma once
// Punycode (RFC 3492) of single labels, the strict UTF-8 decoding it needs,
// and the ASCII form of a domain name built from them.
//
// Our own coder rather than libidn2's: the domain lists and the domain check
// need plain Punycode of each non-ASCII label with letter case kept and no
// IDNA mapping or validity check ("München" -> "xn--Mnchen-3ya", emoji
// labels encoded). libidn2 2.3 offers only IDNA2008/UTS#46 processing, which
// folds case and refuses such labels; its bare Punycode functions are not
// public API there. The tests compare both on the names where IDNA2008
// agrees.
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

// What domainToASCII does with a label that already starts with "xn--".
enum class ACELabels {
  Keep,        // copied like any ASCII label
  MustDecode,  // must be valid Punycode, or the conversion fails
};

// Every label holding a non-ASCII character becomes "xn--" + its Punycode;
// ASCII labels stay as they are (case, hyphens and empty labels included).
// Fails on text that is not UTF-8.
Result<std::string> domainToASCII(std::string_view name, ACELabels ace = ACELabels::Keep);

}  // namespace velmora
