#include "gui/domain_name.h"

#include <algorithm>

#include "base/punycode.h"

namespace velmora::gui {

namespace {

constexpr size_t kMaxName = 253, kMaxLabel = 63;

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// [a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])? without regard to case.
bool hostLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabel || !alnum(l.front()) || !alnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return alnum(c) || c == '-'; });
}

}  // namespace

bool isValidDomain(std::string_view name) {
  auto ascii = domainToASCII(name, ACELabels::MustDecode);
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
