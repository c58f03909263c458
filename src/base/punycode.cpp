/*
 * RFC 3492 bootstring coding over 32-bit code points. punycodeEncode copies the basic code points,
 * then emits one variable-length delta for each remaining code point in ascending order;
 * punycodeDecode reverses this by inserting each decoded code point at its position. Both sides
 * share adapt and threshold, so a change to either alters every encoding. domainToASCII applies
 * the encoder label by label.
 */
#include "base/punycode.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/format.h"

namespace velmora {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;
// Every accumulated value is checked against the int32 maximum before it grows, so the uint32
// arithmetic below cannot wrap.
constexpr uint32_t kMaxInt = std::numeric_limits<int32_t>::max();
// Damps the delta by 700 for the first code point and halves it afterwards, scales it by the
// points coded so far, then derives the next bias; a first delta of 0 yields bias 0.
uint32_t adapt(uint32_t delta, uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encodeDigit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

int decodeDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

bool startsWithACE(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// Clamps k - bias to [1, 26]: with the initial bias 72, k = 36 and k = 72 give 1, and k = 108
// gives 26.
uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

}  // namespace

Result<std::u32string> decodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or 11111xxx as lead gives 0 and fails.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return fail("invalid UTF-8");
    // 0x7F >> len keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int j = 1; j < len; ++j) {
      auto cc = static_cast<unsigned char>(s[i + j]);
      if ((cc >> 6) != 0x2) return fail("invalid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    // minFor rejects overlong forms: C0 80 decodes to 0, which is below the 0x80 a two-byte form
    // needs.
    if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid UTF-8");
    out.push_back(cp);
    i += len;
  }
  return out;
}

Result<std::string> punycodeEncode(const std::u32string& input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < input.size()) {
    uint32_t m = std::numeric_limits<uint32_t>::max();
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Tested before multiplying, so (m - n) * (h + 1) cannot push delta past the int32 maximum.
    if (m - n > (kMaxInt - delta) / (h + 1)) return fail("punycode: overflow");
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // Each smaller code point, basic or already coded, moves the insertion position one step.
      if (c < n && ++delta > kMaxInt) return fail("punycode: overflow");
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encodeDigit(q));
      // Only the first non-basic code point (h == b) gets the stronger damping.
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::u32string> punycodeDecode(std::string_view in) {
  std::u32string out;
  size_t pos = 0;
  // The last hyphen ends the basic part; with none, everything is deltas, and a leading hyphen
  // leaves the basic part empty.
  if (auto d = in.rfind('-'); d != std::string_view::npos) {
    for (char c : in.substr(0, d)) {
      if (static_cast<unsigned char>(c) >= 0x80) return fail("punycode: non-basic code point");
      out.push_back(static_cast<unsigned char>(c));
    }
    pos = d + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < in.size()) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return fail("punycode: truncated input");
      int digit = decodeDigit(in[pos++]);
      if (digit < 0) return fail("punycode: bad digit");
      auto d = static_cast<uint32_t>(digit);
      if (d > (kMaxInt - i) / w) return fail("punycode: overflow");
      i += d * w;
      uint32_t t = threshold(k, bias);
      if (d < t) break;
      if (w > kMaxInt / (kBase - t)) return fail("punycode: overflow");
      w *= kBase - t;
    }
    auto len = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    // i / len is how often the position wrapped around the output, which is how far n advances;
    // the remainder is the insertion index.
    if (i / len > kMaxInt - n) return fail("punycode: overflow");
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return fail("punycode: invalid code point");
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

Result<std::string> punycodeEncodeUTF8(std::string_view utf8Label) {
  auto cps = decodeUTF8(utf8Label);
  if (!cps) return fail(cps.error());
  return punycodeEncode(*cps);
}

Result<std::string> domainToASCII(std::string_view name, ACELabels ace) {
  std::string out;
  size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ascii =
        std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      auto cps = decodeUTF8(label);
      if (!cps) return fail(sformat("%q is not UTF-8 text", label));
      auto enc = punycodeEncode(*cps);
      if (!enc) return fail(enc.error());
      out += "xn--" + *enc;
    } else {
      // The decode only proves the part after "xn--" is valid; the label is still copied exactly
      // as written.
      if (ace == ACELabels::MustDecode && startsWithACE(label)) {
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

}  // namespace velmora
