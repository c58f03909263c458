/*
 * Parses and prints IPv4 and IPv6 addresses and CIDR prefixes, masks prefixes to their network,
 * and turns adapter GUIDs from memory order into braced text. IPv6 parsing splits on the single
 * "::" into a head and a tail of 16-bit groups. It pads the gap with zeros and packs all eight
 * groups big-endian into the 16 bytes. Printing runs the other way and compresses the longest zero
 * run. IPv4 lives in the first four bytes, and the family decides how many bytes each method looks
 * at.
 */
#include "platform/net_types.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace velmora::platform {

namespace {

// A decimal 0..255 without sign or leading zeros.
bool parseOctet(std::string_view s, std::uint8_t& out) {
  // "010" fails for its leading zero; "256" passes this test but fails the range check below.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool parse4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // Exactly three dots are allowed: the first three octets must each end in one and the last
    // must not, so "1.2.3" and "1.2.3.4.5" both fail.
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    if (!parseOctet(s.substr(0, dot), out[i])) return false;
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool parseHextet(std::string_view s, std::uint16_t& out) {
  // At most four hex digits keeps the value within 16 bits.
  if (s.empty() || s.size() > 4) return false;
  unsigned v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * 16 + d;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Splits on ':'; an empty text gives no parts.
std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  if (s.empty()) return parts;
  for (;;) {
    auto c = s.find(':');
    // A trailing or doubled colon yields an empty part, which parseHextet then refuses.
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s = s.substr(c + 1);
  }
  return parts;
}

// Hextets of one side of "::" (or of the whole address); the last part may be
// a dotted quad when `allowV4Tail`.
bool parseGroups(std::string_view s, bool allowV4Tail, std::vector<std::uint16_t>& out) {
  auto parts = splitColons(s);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (allowV4Tail && i + 1 == parts.size() && parts[i].find('.') != std::string_view::npos) {
      std::uint8_t q[4];
      if (!parse4(parts[i], q)) return false;
      out.push_back(static_cast<std::uint16_t>(q[0] << 8 | q[1]));
      out.push_back(static_cast<std::uint16_t>(q[2] << 8 | q[3]));
      continue;
    }
    std::uint16_t h;
    if (!parseHextet(parts[i], h)) return false;
    out.push_back(h);
  }
  return true;
}

std::optional<IPAddress> parse6(std::string_view s) {
  std::vector<std::uint16_t> head, tail;
  auto gap = s.find("::");
  if (gap != std::string_view::npos) {
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto left = s.substr(0, gap), right = s.substr(gap + 2);
    if (!parseGroups(left, false, head) || !parseGroups(right, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group, so the two sides together may hold at most seven.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parseGroups(s, true, head) || head.size() != 8) return std::nullopt;
  }
  std::vector<std::uint16_t> all(head);
  // For "fe80::1" the head is fe80 and the tail is 1. The head is padded with zeros to seven
  // groups and the tail appended, giving fe80:0:0:0:0:0:0:1.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  IPAddress a;
  a.family = kAfInet6;
  for (int i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  return a;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

IPAddress IPAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddress r;
  r.family = kAfInet;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  r.bytes[3] = d;
  return r;
}

IPAddress IPAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IPAddress r;
  r.family = kAfInet6;
  r.bytes = b;
  return r;
}

IPAddress IPAddress::unspecified(std::uint16_t family) {
  IPAddress r;
  r.family = family;
  return r;
}

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  // Any colon selects IPv6; everything else must be a dotted quad.
  if (text.find(':') != std::string_view::npos) return parse6(text);
  IPAddress a;
  a.family = kAfInet;
  if (!parse4(text, a.bytes.data())) return std::nullopt;
  return a;
}

bool IPAddress::isUnspecified() const {
  // An address with no family has size 0, so the empty range makes it count as unspecified.
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size()),
                     [](std::uint8_t b) { return b == 0; });
}

std::optional<IPAddress> IPAddress::to4() const {
  if (family == kAfInet) return *this;
  if (family == kAfInet6 && isV4Mapped(bytes)) return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::nullopt;
}

IPAddress IPAddress::to16() const {
  if (family != kAfInet) return *this;
  IPAddress r;
  r.family = kAfInet6;
  r.bytes[10] = r.bytes[11] = 0xff;
  std::copy(bytes.begin(), bytes.begin() + 4, r.bytes.begin() + 12);
  return r;
}

std::string IPAddress::str() const {
  char buf[64];
  if (family == kAfInet) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  if (family != kAfInet6) return "<nil>";
  if (isV4Mapped(bytes)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Only a strictly longer run replaces the best one, so on a tie the first stays. For
    // 2001:db8:0:0:1:0:0:1 the output is "2001:db8::1:0:0:1".
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // Jumps to the run's last group, so the loop's increment moves to the first group after it.
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", which already separates the groups.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddress::parse(cidr.substr(0, slash));
  auto len = cidr.substr(slash + 1);
  if (!addr || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size() || bits > addr->size() * 8) return std::nullopt;
  return IPPrefix{*addr, static_cast<std::uint8_t>(bits)};
}

IPPrefix IPPrefix::masked() const {
  IPPrefix p = *this;
  const std::size_t n = addr.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int keep = std::clamp(static_cast<int>(bits) - static_cast<int>(i * 8), 0, 8);
    p.addr.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return p;
}

std::string IPPrefix::str() const {
  return addr.str() + "/" + std::to_string(bits);
}

AdapterGUID AdapterGUID::fromBytes(const std::uint8_t* b) {
  AdapterGUID g;
  // The first three fields are read little-endian; data4 is copied as it lies.
  g.data1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  g.data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  g.data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  std::copy(b + 8, b + 16, g.data4.begin());
  return g;
}

std::string AdapterGUID::str() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

}  // namespace velmora::platform
