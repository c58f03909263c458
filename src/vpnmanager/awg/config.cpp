/*
 * Parses wg-quick text with the AmneziaWG fields into a Config, line by line. Each key = value
 * line goes to parseInterfaceLine or parsePeerLine by section, and helpers validate numbers,
 * networks, endpoints and base64 keys. FromWgQuickWithUnknownEncoding first turns
 * byte-order-marked UTF-16 into UTF-8. ToUAPI renders a Config back as device set text, with keys
 * in hex and endpoint names resolved through the given resolver.
 */
#include "vpnmanager/awg/config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/hostport.h"

namespace velmora::awg {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> splitList(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = s.find(',');
    auto item = trim(s.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return out;
}

// Accepts only decimal digits that fill s and stay within max. Signs, spaces, empty text and
// values above max fail; for example "65536" fails as a listen port.
template <class T>
Result<T> parseNumber(std::string_view s, T max, const char* what) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) {
    return fail(sformat("invalid %s: %q", what, std::string(s)));
  }
  return static_cast<T>(v);
}

// A network with a prefix, or a bare address meaning the single host.
Result<IPPrefix> parseNetwork(std::string_view s) {
  if (s.find('/') != std::string_view::npos) {
    if (auto p = IPPrefix::parse(s)) return *p;
  } else if (auto a = IPAddress::parse(s)) {
    // A bare address becomes a single-host prefix of full length: 4 bytes give /32 and 16 bytes
    // give /128.
    return IPPrefix{*a, static_cast<std::uint8_t>(a->size() * 8)};
  }
  return fail(sformat("invalid IP address or network: %q", std::string(s)));
}

Result<Endpoint> parseEndpoint(std::string_view s) {
  auto bad = [&] { return fail(sformat("invalid endpoint: %q", std::string(s))); };
  std::string_view host, port;
  // Brackets must enclose an IPv6 literal followed by ":port", as in "[fd00::1]:51820".
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return bad();
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (!IPAddress::parse(host) || IPAddress::parse(host)->family != platform::kAfInet6) return bad();
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // A colon left in the host means an unbracketed IPv6 address, which is rejected because its
    // port cannot be told apart.
    if (host.find(':') != std::string_view::npos) return bad();
  }
  if (host.empty()) return bad();
  auto p = parseNumber<std::uint16_t>(port, 65535, "endpoint port");
  if (!p || *p == 0) return bad();
  return Endpoint{std::string(host), *p};
}

// Writes each byte as two lowercase hex digits, high nibble first, so a 32-byte key gives 64
// characters.
std::string hex(const Key& k) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Encodes one code point in one to four UTF-8 bytes chosen by range; for example, 0xE9 gives 0xC3
// 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// bytes has its byte-order mark already removed; bigEndian selects how each pair of bytes forms a
// 16-bit unit.
Result<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return fail("configuration text: odd length for UTF-16");
  auto unit = [&](std::size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00) {
      // A high surrogate needs a complete following unit, so at least four bytes must remain from
      // i.
      if (i + 3 >= bytes.size()) return fail("configuration text: broken UTF-16");
      std::uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo >= 0xE000) return fail("configuration text: broken UTF-16");
      // Combines the pair: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return fail("configuration text: broken UTF-16");
    }
    appendUtf8(out, u);
  }
  return out;
}

// One shared Error object, so fromWgQuick can recognise it with is() and report the key and
// section instead.
const Error& ErrUnknownField() {
  static const Error e("unknown field");
  return e;
}

// Keys in lower case → the field they set.
Result<void> setAWGField(AWGFields& f, const std::string& key, std::string_view value) {
  // Interface keys that parseInterfaceLine does not know end up here. A key that is none of the
  // nine AWG fields returns the shared unknown-field error, and a value must fit in 32 unsigned
  // bits.
  std::optional<std::uint32_t>* slot = nullptr;
  if (key == "jc")
    slot = &f.Jc;
  else if (key == "jmin")
    slot = &f.Jmin;
  else if (key == "jmax")
    slot = &f.Jmax;
  else if (key == "s1")
    slot = &f.S1;
  else if (key == "s2")
    slot = &f.S2;
  else if (key == "h1")
    slot = &f.H1;
  else if (key == "h2")
    slot = &f.H2;
  else if (key == "h3")
    slot = &f.H3;
  else if (key == "h4")
    slot = &f.H4;
  if (!slot) return fail(ErrUnknownField());
  auto v = parseNumber<std::uint32_t>(value, 0xFFFFFFFFu, key.c_str());
  if (!v) return fail(v.error());
  *slot = *v;
  return {};
}

Result<void> parseInterfaceLine(InterfaceSection& in, const std::string& key, std::string_view value) {
  if (key == "privatekey") {
    auto k = parseKey(value);
    if (!k) return fail(k.error());
    in.PrivateKey = *k;
  } else if (key == "address") {
    // Repeated Address lines add to the list rather than replace it; the same holds for DNS and
    // AllowedIPs.
    for (auto item : splitList(value)) {
      auto p = parseNetwork(item);
      if (!p) return fail(p.error());
      in.Addresses.push_back(*p);
    }
  } else if (key == "listenport") {
    auto p = parseNumber<std::uint16_t>(value, 65535, "listen port");
    if (!p) return fail(p.error());
    in.ListenPort = *p;
  } else if (key == "mtu") {
    auto m = parseNumber<std::uint32_t>(value, 65535, "MTU");
    if (!m) return fail(m.error());
    // 0, the default, passes; any other MTU must be 576 or more.
    if (*m != 0 && *m < 576) return fail(sformat("invalid MTU: %d is below 576", *m));
    in.MTU = *m;
  } else if (key == "dns") {
    for (auto item : splitList(value)) {
      // Each item goes to DNS if it is an IP address, or to DNSSearch if it is a host name;
      // anything else fails the whole line.
      if (auto a = IPAddress::parse(item)) {
        in.DNS.push_back(*a);
      } else if (isHostName(item)) {
        in.DNSSearch.emplace_back(item);
      } else {
        // Search domains reach the system resolver as root: only a host name may.
        return fail(
            sformat("invalid DNS entry %q: neither an IP address nor a search domain (a host name of "
                    "letters, digits, hyphens and dots)",
                    std::string(item)));
      }
    }
  } else if (key == "preup") {
    in.PreUp = std::string(value);
  } else if (key == "postup") {
    in.PostUp = std::string(value);
  } else if (key == "predown") {
    in.PreDown = std::string(value);
  } else if (key == "postdown") {
    in.PostDown = std::string(value);
  } else if (key == "table") {
    // Compared case-insensitively: "Off" sets TableOff, "auto" clears it, and any other value is
    // rejected.
    auto v = lower(value);
    if (v == "off")
      in.TableOff = true;
    else if (v == "auto")
      in.TableOff = false;
    else
      return fail(sformat("invalid table %q: only \"off\" and \"auto\" are supported", std::string(value)));
  } else {
    return setAWGField(in.AWG, key, value);
  }
  return {};
}

Result<void> parsePeerLine(PeerSection& p, const std::string& key, std::string_view value) {
  if (key == "publickey") {
    auto k = parseKey(value);
    if (!k) return fail(k.error());
    p.PublicKey = *k;
  } else if (key == "presharedkey") {
    auto k = parseKey(value);
    if (!k) return fail(k.error());
    p.PresharedKey = *k;
  } else if (key == "allowedips") {
    for (auto item : splitList(value)) {
      auto n = parseNetwork(item);
      if (!n) return fail(n.error());
      p.AllowedIPs.push_back(*n);
    }
  } else if (key == "endpoint") {
    auto e = parseEndpoint(value);
    if (!e) return fail(e.error());
    p.endpoint = *e;
  } else if (key == "persistentkeepalive") {
    if (lower(value) == "off") {
      p.PersistentKeepalive = 0;
    } else {
      auto k = parseNumber<std::uint16_t>(value, 65535, "persistent keepalive");
      if (!k) return fail(k.error());
      p.PersistentKeepalive = *k;
    }
  } else {
    return fail(ErrUnknownField());
  }
  return {};
}

Result<Config> fromWgQuick(std::string_view text, const std::string& name) {
  enum class Section { None, Interface, Peer } section = Section::None;
  Config conf;
  conf.Name = name;
  bool sawInterface = false, sawPrivateKey = false, peerHasKey = false;
  int lineNo = 0;
  auto lineError = [&](const std::string& what) { return fail(sformat("line %d: %s", lineNo, what)); };
  // Runs one step past the end, so the last line is handled even without a final newline; pos then
  // becomes size+1 to stop. Empty text passes once with an empty line and then fails for lack of
  // [Interface].
  for (std::size_t pos = 0; pos <= text.size();) {
    ++lineNo;
    auto nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // A '#' anywhere starts a comment, so no value can contain one.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    // Headers match case-insensitively but exactly: "[INTERFACE]" works, while "[ Interface ]" is
    // reported as an unknown section.
    auto header = lower(line);
    if (header == "[interface]") {
      if (sawInterface) return lineError("more than one [Interface] section");
      sawInterface = true;
      section = Section::Interface;
      continue;
    }
    if (header == "[peer]") {
      // A peer's PublicKey is checked when the next [Peer] starts and again after the last line.
      if (section == Section::Peer && !peerHasKey) return lineError("a [Peer] section has no PublicKey");
      conf.Peers.emplace_back();
      peerHasKey = false;
      section = Section::Peer;
      continue;
    }
    if (line.front() == '[') return lineError(sformat("unknown section %q", std::string(line)));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return lineError("a line must be a key = value pair");
    auto key = lower(trim(line.substr(0, eq)));
    auto value = trim(line.substr(eq + 1));
    if (section == Section::None) return lineError("a line must occur in a section");
    if (value.empty()) return lineError(sformat("empty value for %s", key));
    Result<void> r;
    if (section == Section::Interface) {
      r = parseInterfaceLine(conf.Interface, key, value);
      // The flags are set only when the line parsed, so a malformed key never counts as present.
      if (r && key == "privatekey") sawPrivateKey = true;
    } else {
      r = parsePeerLine(conf.Peers.back(), key, value);
      if (r && key == "publickey") peerHasKey = true;
    }
    if (!r) {
      // The error is rewritten with the key as written in the file and its section; for example, a
      // Foo key in a peer gives an unknown-key error naming Foo and [Peer], after the line number.
      if (r.error().is(ErrUnknownField())) {
        return lineError(sformat("unknown key %q in [%s] section", std::string(trim(line.substr(0, eq))),
                                 section == Section::Interface ? "Interface" : "Peer"));
      }
      return lineError(r.error().message());
    }
  }
  if (!sawInterface) return fail("the configuration has no [Interface] section");
  if (!sawPrivateKey) return fail("the [Interface] section has no PrivateKey");
  if (section == Section::Peer && !peerHasKey) return fail("a [Peer] section has no PublicKey");
  return conf;
}

// Keeps the first occurrence of each element, in order, by comparing against every kept one, so
// time grows quadratically with list length.
template <class T>
void dedupe(std::vector<T>& v) {
  std::vector<T> out;
  for (auto& x : v) {
    if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  }
  v = std::move(out);
}

}  // namespace

Result<Key> parseKey(std::string_view base64) {
  auto bad = [] { return fail("invalid key: want 32 bytes in base64"); };
  // A 32-byte key is 43 base64 characters plus exactly one '=' pad, which makes 44.
  if (base64.size() != 44 || base64[43] != '=' || base64[42] == '=') return bad();
  unsigned char out[33] = {};
  // EVP_DecodeBlock keeps the padding's zero byte: 44 characters give 33 bytes.
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()), 44) != 33) return bad();
  // The first 43 characters must also be letters, digits, '+' or '/'.
  for (char c : base64.substr(0, 43)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return bad();
  }
  Key k;
  std::memcpy(k.data(), out, 32);
  return k;
}

Key publicKeyOf(const Key& privateKey) {
  Key pub{};
  // If OpenSSL cannot build the key, pub is returned still zero-filled instead of an error.
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  std::size_t len = pub.size();
  if (pk) EVP_PKEY_get_raw_public_key(pk, pub.data(), &len);
  EVP_PKEY_free(pk);
  return pub;
}

std::string Endpoint::str() const {
  // A colon in the host marks IPv6, which is bracketed to keep the port separable, the form
  // parseEndpoint reads back.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<std::pair<std::string, std::uint32_t>> AWGFields::set() const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  // The table fixes both the UAPI key names and their order; unset fields are skipped.
  const std::pair<const char*, const std::optional<std::uint32_t>*> all[] = {
      {"jc", &Jc}, {"jmin", &Jmin}, {"jmax", &Jmax}, {"s1", &S1}, {"s2", &S2},
      {"h1", &H1}, {"h2", &H2},     {"h3", &H3},     {"h4", &H4}};
  for (const auto& [key, v] : all) {
    if (*v) out.emplace_back(key, **v);
  }
  return out;
}

void Config::DeduplicateNetworkEntries() {
  dedupe(Interface.Addresses);
  dedupe(Interface.DNS);
  dedupe(Interface.DNSSearch);
  // Only each peer's own list is deduplicated; the same network under two peers stays in both.
  for (auto& p : Peers) dedupe(p.AllowedIPs);
}

Result<std::string> Config::ToUAPI(platform::NameResolver& resolver) const {
  // replace_peers comes before any peer, so the device drops peers this text does not list.
  std::string out = "private_key=" + hex(Interface.PrivateKey) + "\n";
  // A ListenPort of 0 is left out. MTU, DNS, addresses and hook commands never appear in this
  // text.
  if (Interface.ListenPort) out += sformat("listen_port=%d\n", Interface.ListenPort);
  for (const auto& [key, value] : Interface.AWG.set()) out += sformat("%s=%d\n", key, value);
  out += "replace_peers=true\n";
  for (const auto& p : Peers) {
    out += "public_key=" + hex(p.PublicKey) + "\n";
    if (p.PresharedKey) out += "preshared_key=" + hex(*p.PresharedKey) + "\n";
    if (!p.endpoint.empty()) {
      Endpoint resolved = p.endpoint;
      if (!IPAddress::parse(p.endpoint.host)) {
        auto addrs = resolver.lookup(p.endpoint.host);
        if (!addrs) return fail(errorf("unable to resolve %s: %w", p.endpoint.host, addrs.error()));
        if (addrs->empty()) return fail(sformat("unable to resolve %s: no addresses", p.endpoint.host));
        resolved.host = addrs->front().str();
      }
      out += "endpoint=" + resolved.str() + "\n";
    }
    // Always written, so a keepalive of 0 is sent to the device explicitly.
    out += sformat("persistent_keepalive_interval=%d\n", p.PersistentKeepalive);
    out += "replace_allowed_ips=true\n";
    for (const auto& a : p.AllowedIPs) out += "allowed_ip=" + a.str() + "\n";
  }
  return out;
}

Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, const std::string& name) {
  // A UTF-8 byte-order mark is dropped before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return fromWgQuick(text.substr(3), name);
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    // The first byte of the mark gives the order: 0xFE first means big-endian, 0xFF first means
    // little-endian.
    auto utf8 = utf16ToUtf8(text.substr(2), text[0] == '\xFE');
    if (!utf8) return fail(utf8.error());
    return fromWgQuick(*utf8, name);
  }
  return fromWgQuick(text, name);
}

}  // namespace velmora::awg
