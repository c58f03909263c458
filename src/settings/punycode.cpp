/*
 * Converts domain names to their ASCII form by Punycode-encoding each label that holds a byte of
 * 0x80 or above. domainToASCII splits the name on dots and passes such labels to punycodeEncode.
 * punycodeEncode decodes the UTF-8 into code points with codePoints, copies the ASCII ones first,
 * then emits variable-length base-36 digits for the rest in ascending code-point order. After each
 * encoded point it retunes the bias with adapt.
 */
#include "settings/punycode.h"

#include <unistr.h>

#include <cstdint>
#include <vector>

#include "base/format.h"

namespace velmora::settings {

namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
// Every running delta must stay within 32 bits; both places that grow it are checked against this
// before they do.
constexpr std::uint64_t kMaxDelta = 0xFFFFFFFFu;

// Rescales delta after each encoded point to give the bias for the next one. The first point damps
// by 700 and later ones halve, then the loop counts how many base-36 positions the value still
// spans.
std::uint32_t adapt(std::uint64_t delta, std::uint64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (((kBase - kTMin + 1) * delta) / (delta + kSkew)));
}

// Maps 0..25 to 'a'..'z' and 26..35 to '0'..'9'.
char digit(std::uint64_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

Result<std::vector<std::uint32_t>> codePoints(std::string_view s) {
  std::vector<std::uint32_t> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    ucs4_t uc = 0;
    int n = u8_mbtoucr(&uc, p, static_cast<size_t>(end - p));
    // Any invalid or truncated sequence fails the whole label, and so the whole domain.
    if (n <= 0) return fail(sformat("%q is not UTF-8 text", s));
    out.push_back(uc);
    p += n;
  }
  return out;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<std::string> punycodeEncode(std::string_view utf8Label) {
  auto cps = codePoints(utf8Label);
  if (!cps) return fail(cps.error());
  const auto& input = *cps;
  std::string out;
  for (auto c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const std::uint64_t basic = out.size();
  std::uint64_t h = basic;
  // The hyphen separates the copied ASCII from the digits; with no ASCII characters it is left
  // out.
  if (basic > 0) out += '-';
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  while (h < input.size()) {
    std::uint64_t m = UINT64_MAX;
    for (auto c : input) {
      if (c >= n && c < m) m = c;
    }
    // Checks the multiplication before doing it, so delta cannot pass kMaxDelta.
    if ((m - n) > (kMaxDelta - delta) / (h + 1)) return fail("punycode: overflow");
    delta += (m - n) * (h + 1);
    n = m;
    for (auto c : input) {
      if (c < n && ++delta > kMaxDelta) return fail("punycode: overflow");
      if (c == n) {
        std::uint64_t q = delta;
        // Worked example, "ü" (252): delta is 124 and bias 72. That gives t 1 twice, writing 't'
        // and 'd'. Then q is 0, below t 26, so the loop ends and 'a' is written, giving "tda".
        for (std::uint64_t k = kBase;; k += kBase) {
          std::uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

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
      auto p = punycodeEncode(label);
      if (!p) return fail(p.error());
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
