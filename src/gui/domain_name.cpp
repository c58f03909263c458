#include "gui/domain_name.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/punycode.h"

namespace velmora::gui {

namespace {

constexpr size_t kMaxName = 253, kMaxLabel = 63;

bool startsWithACE(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// [a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])? without regard to case.
bool hostLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabel || !alnum(l.front()) || !alnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return alnum(c) || c == '-'; });
}

}  // namespace

Result<std::string> domainToASCII(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ascii =
        std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      auto cps = decodeUTF8(label);
      if (!cps) return fail(cps.error());
      auto enc = punycodeEncode(*cps);
      if (!enc) return fail(enc.error());
      out += "xn--" + *enc;
    } else {
      if (startsWithACE(label)) {
        if (auto dec = punycodeDecode(label.substr(4)); !dec)
          return fail(errorf("label %q: %w", label, dec.error()));
      }
      out += label;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

bool isValidDomain(std::string_view name) {
  auto ascii = domainToASCII(name);
  if (!ascii || ascii->empty() || ascii->size() > kMaxName) return false;
  std::string_view s = *ascii;
  size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (!hostLabel(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace velmora::gui
