#include "settings/punycode.h"

#include "base/format.h"
#include "base/punycode.h"

namespace velmora::settings {

namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<std::string> domainToASCII(std::string_view domain) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (isASCII(label)) {
      out += label;
    } else {
      auto p = punycodeEncodeUTF8(label);
      if (!p) return fail(sformat("%q is not UTF-8 text", label));
      out += "xn--";
      out += *p;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace velmora::settings
