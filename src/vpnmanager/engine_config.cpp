#include "vpnmanager/engine_config.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>
#include <span>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "deploy/deploy_config.h"

namespace velmora::vpnmanager {

namespace {

using OJ = nlohmann::ordered_json;

// ---------------------------------------------------------------- decoding

template <class J>
std::string kindName(const J& v) {
  switch (v.type()) {
    case OJ::value_t::null:
      return "null";
    case OJ::value_t::boolean:
      return "bool";
    case OJ::value_t::string:
      return "string";
    case OJ::value_t::array:
      return "array";
    case OJ::value_t::object:
      return "object";
    case OJ::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

template <class J>
Error typeError(const J& v, const std::string& field, std::string_view want) {
  return Error(sformat("json: cannot unmarshal %s into field %s of type %s", kindName(v), field, want));
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The record key a member names: an exact match, else a case-insensitive one,
// which is how the engine itself reads its configuration. Empty when none.
std::string_view knownKey(std::string_view key, std::span<const std::string_view> keys) {
  for (auto k : keys) {
    if (k == key) return k;
  }
  for (auto k : keys) {
    if (equalFold(k, key)) return k;
  }
  return {};
}

// Readers: JSON null leaves a plain value as it is (the zero value of a fresh
// record); any other mismatch is an error.
template <class J>
Result<void> readString(const J& v, std::string& out, const std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, field, "string"));
  out = v.template get<std::string>();
  return {};
}

template <class J>
Result<void> readInt(const J& v, std::int64_t& out, const std::string& field) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return fail(typeError(v, field, "int"));
}

template <class J>
Result<void> readBool(const J& v, bool& out, const std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(typeError(v, field, "bool"));
  out = v.template get<bool>();
  return {};
}

template <class J>
Result<void> readStrings(const J& v, std::vector<std::string>& out, const std::string& field) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, field, "[]string"));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (auto r = readString(e, s, field); !r) return r;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

template <class J>
Result<void> readOptStrings(const J& v, std::optional<std::vector<std::string>>& out,
                            const std::string& field) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::vector<std::string> items;
  if (auto r = readStrings(v, items, field); !r) return r;
  out = std::move(items);
  return {};
}

template <class J, class T, class Decode>
Result<void> readOptList(const J& v, std::optional<std::vector<T>>& out, const std::string& field,
                         std::string_view typeName, Decode decode) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, field, sformat("[]%s", typeName)));
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto r = decode(v[i], items[i], field); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <class J>
Result<void> expectObject(const J& v, const std::string& field, std::string_view typeName) {
  if (!v.is_object()) return fail(typeError(v, field.empty() ? std::string(typeName) : field, typeName));
  return {};
}

#define VM_TRY(expr)          \
  do {                        \
    auto vm_r_ = (expr);      \
    if (!vm_r_) return vm_r_; \
  } while (0)

template <class J>
Result<void> decodeLog(const J& v, EngineLogObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "EngineLogObject"));
  static constexpr std::string_view keys[] = {"loglevel"};
  for (const auto& [k, e] : v.items()) {
    if (knownKey(k, keys) == "loglevel") VM_TRY(readString(e, out.Loglevel, join(path, "loglevel")));
  }
  return {};
}

template <class J>
Result<void> decodeRule(const J& v, EngineRuleObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "EngineRuleObject"));
  static constexpr std::string_view keys[] = {
      "domainMatcher", "domain",     "ip",       "port",  "sourcePort",  "network",     "source",
      "user",          "inboundTag", "protocol", "attrs", "outboundTag", "balancerTag", "ruleTag"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "domainMatcher") {
      out.DomainMatcher = e;
    } else if (key == "domain") {
      VM_TRY(readStrings(e, out.Domain, f));
    } else if (key == "ip") {
      VM_TRY(readStrings(e, out.IP, f));
    } else if (key == "port") {
      VM_TRY(readString(e, out.Port, f));
    } else if (key == "sourcePort") {
      VM_TRY(readString(e, out.SourcePort, f));
    } else if (key == "network") {
      VM_TRY(readString(e, out.Network, f));
    } else if (key == "source") {
      VM_TRY(readStrings(e, out.Source, f));
    } else if (key == "user") {
      VM_TRY(readStrings(e, out.User, f));
    } else if (key == "inboundTag") {
      VM_TRY(readStrings(e, out.InboundTag, f));
    } else if (key == "protocol") {
      VM_TRY(readStrings(e, out.Protocol, f));
    } else if (key == "attrs") {
      out.Attrs = e;
    } else if (key == "outboundTag") {
      VM_TRY(readString(e, out.OutboundTag, f));
    } else if (key == "balancerTag") {
      VM_TRY(readString(e, out.BalancerTag, f));
    } else if (key == "ruleTag") {
      VM_TRY(readString(e, out.RuleTag, f));
    }
  }
  return {};
}

template <class J>
Result<void> decodeRouting(const J& v, EngineRoutingObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "EngineRoutingObject"));
  static constexpr std::string_view keys[] = {"domainStrategy", "domainMatcher", "rules", "balancers"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "domainStrategy") {
      VM_TRY(readString(e, out.DomainStrategy, f));
    } else if (key == "domainMatcher") {
      VM_TRY(readString(e, out.DomainMatcher, f));
    } else if (key == "rules") {
      VM_TRY(readOptList(e, out.Rules, f, "EngineRuleObject", decodeRule<J>));
    } else if (key == "balancers") {
      out.Balancers = e;
    }
  }
  return {};
}

template <class J>
Result<void> decodeInbound(const J& v, EngineInbound& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "EngineInbound"));
  static constexpr std::string_view keys[] = {"listen", "port", "protocol", "settings"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "listen") {
      VM_TRY(readString(e, out.Listen, f));
    } else if (key == "port") {
      VM_TRY(readString(e, out.Port, f));
    } else if (key == "protocol") {
      VM_TRY(readString(e, out.Protocol, f));
    } else if (key == "settings") {
      out.Settings = e;
    }
  }
  return {};
}

template <class J>
Result<void> decodeUser(const J& v, VlessUserObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "VlessUserObject"));
  static constexpr std::string_view keys[] = {"id", "encryption", "flow", "level"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "id") {
      VM_TRY(readString(e, out.Id, f));
    } else if (key == "encryption") {
      VM_TRY(readString(e, out.Encryption, f));
    } else if (key == "flow") {
      VM_TRY(readString(e, out.Flow, f));
    } else if (key == "level") {
      VM_TRY(readInt(e, out.Level, f));
    }
  }
  return {};
}

template <class J>
Result<void> decodeServer(const J& v, VlessServerObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "VlessServerObject"));
  static constexpr std::string_view keys[] = {"address", "port", "users"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "address") {
      VM_TRY(readString(e, out.Address, f));
    } else if (key == "port") {
      VM_TRY(readInt(e, out.Port, f));
    } else if (key == "users") {
      VM_TRY(readOptList(e, out.Users, f, "VlessUserObject", decodeUser<J>));
    }
  }
  return {};
}

template <class J>
Result<void> decodeVlessSettings(const J& v, VlessOutboundCinfigurationObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "VlessOutboundCinfigurationObject"));
  static constexpr std::string_view keys[] = {"vnext"};
  for (const auto& [k, e] : v.items()) {
    if (knownKey(k, keys) == "vnext") {
      VM_TRY(readOptList(e, out.Vnext, join(path, "vnext"), "VlessServerObject", decodeServer<J>));
    }
  }
  return {};
}

template <class J>
Result<void> decodeOutbound(const J& v, EngineOutbound& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "EngineOutbound"));
  static constexpr std::string_view keys[] = {"protocol", "settings", "streamSettings", "tag"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "protocol") {
      VM_TRY(readString(e, out.Protocol, f));
    } else if (key == "settings") {
      // Only the VLESS shape is kept: another protocol's settings object
      // decodes to one whose "vnext" is null.
      if (e.is_null()) {
        out.Settings.reset();
      } else {
        VlessOutboundCinfigurationObject s;
        VM_TRY(decodeVlessSettings(e, s, f));
        out.Settings = std::move(s);
      }
    } else if (key == "streamSettings") {
      out.StreamSettings = e;
    } else if (key == "tag") {
      VM_TRY(readString(e, out.Tag, f));
    }
  }
  return {};
}

template <class J>
Result<void> decodeDnsServer(const J& v, DnsServerObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "DnsServerObject"));
  static constexpr std::string_view keys[] = {"address",       "port",          "domains",     "expectedIPs",
                                              "unexpectedIPs", "SkipFallback",  "finalQuery",  "tag",
                                              "clientIP",      "queryStrategy", "disableCache"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "address") {
      VM_TRY(readString(e, out.Address, f));
    } else if (key == "port") {
      VM_TRY(readInt(e, out.Port, f));
    } else if (key == "domains") {
      VM_TRY(readOptStrings(e, out.Domains, f));
    } else if (key == "expectedIPs") {
      VM_TRY(readOptStrings(e, out.ExpectedIPs, f));
    } else if (key == "unexpectedIPs") {
      VM_TRY(readOptStrings(e, out.UnexpectedIPs, f));
    } else if (key == "SkipFallback") {
      VM_TRY(readBool(e, out.SkipFallback, f));
    } else if (key == "finalQuery") {
      VM_TRY(readBool(e, out.FinalQuery, f));
    } else if (key == "tag") {
      VM_TRY(readString(e, out.Tag, f));
    } else if (key == "clientIP") {
      if (e.is_null()) {
        out.ClientIP.reset();
      } else {
        std::string s;
        VM_TRY(readString(e, s, f));
        out.ClientIP = std::move(s);
      }
    } else if (key == "queryStrategy") {
      VM_TRY(readString(e, out.QueryStrategy, f));
    } else if (key == "disableCache") {
      VM_TRY(readBool(e, out.DisableCache, f));
    }
  }
  return {};
}

template <class J>
Result<void> decodeDNS(const J& v, DNSObject& out, const std::string& path) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, path, "DNSObject"));
  static constexpr std::string_view keys[] = {"servers", "queryStrategy"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    auto f = join(path, key);
    if (key == "servers") {
      VM_TRY(readOptList(e, out.Servers, f, "DnsServerObject", decodeDnsServer<J>));
    } else if (key == "queryStrategy") {
      VM_TRY(readString(e, out.QueryStrategy, f));
    }
  }
  return {};
}

template <class J>
Result<void> decodeConfig(const J& v, EngineConfig& out) {
  if (v.is_null()) return {};
  VM_TRY(expectObject(v, "", "EngineConfig"));
  static constexpr std::string_view keys[] = {"log", "routing", "inbounds", "outbounds", "dns"};
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    std::string f(key);
    if (key == "log") {
      VM_TRY(decodeLog(e, out.Log, f));
    } else if (key == "routing") {
      VM_TRY(decodeRouting(e, out.Routing, f));
    } else if (key == "inbounds") {
      VM_TRY(readOptList(e, out.Inbounds, f, "EngineInbound", decodeInbound<J>));
    } else if (key == "outbounds") {
      VM_TRY(readOptList(e, out.Outbounds, f, "EngineOutbound", decodeOutbound<J>));
    } else if (key == "dns") {
      VM_TRY(decodeDNS(e, out.DNS, f));
    }
  }
  return {};
}

#undef VM_TRY

// ---------------------------------------------------------------- encoding

template <class T, class Enc>
OJ listOrNull(const std::optional<std::vector<T>>& v, Enc enc) {
  if (!v) return OJ(nullptr);
  OJ a = OJ::array();
  for (const auto& x : *v) a.push_back(enc(x));
  return a;
}

OJ stringsOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return OJ(nullptr);
  OJ a = OJ::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

OJ enc(const EngineRuleObject& r) {
  OJ j = OJ::object();
  if (r.DomainMatcher) j["domainMatcher"] = *r.DomainMatcher;
  auto list = [&j](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  list("domain", r.Domain);
  list("ip", r.IP);
  text("port", r.Port);
  text("sourcePort", r.SourcePort);
  text("network", r.Network);
  list("source", r.Source);
  list("user", r.User);
  list("inboundTag", r.InboundTag);
  list("protocol", r.Protocol);
  if (r.Attrs) j["attrs"] = *r.Attrs;
  j["outboundTag"] = r.OutboundTag;
  text("balancerTag", r.BalancerTag);
  text("ruleTag", r.RuleTag);
  return j;
}

OJ enc(const EngineRoutingObject& r) {
  OJ j = OJ::object();
  j["domainStrategy"] = r.DomainStrategy;
  if (!r.DomainMatcher.empty()) j["domainMatcher"] = r.DomainMatcher;
  j["rules"] = listOrNull(r.Rules, [](const EngineRuleObject& x) { return enc(x); });
  if (r.Balancers) j["balancers"] = *r.Balancers;
  return j;
}

OJ enc(const EngineInbound& in) {
  OJ j = OJ::object();
  j["listen"] = in.Listen;
  j["port"] = in.Port;
  j["protocol"] = in.Protocol;
  j["settings"] = in.Settings ? *in.Settings : OJ(nullptr);
  return j;
}

OJ enc(const VlessUserObject& u) {
  OJ j = OJ::object();
  j["id"] = u.Id;
  j["encryption"] = u.Encryption;
  j["flow"] = u.Flow;
  j["level"] = u.Level;
  return j;
}

OJ enc(const VlessServerObject& s) {
  OJ j = OJ::object();
  j["address"] = s.Address;
  j["port"] = s.Port;
  j["users"] = listOrNull(s.Users, [](const VlessUserObject& x) { return enc(x); });
  return j;
}

OJ enc(const VlessOutboundCinfigurationObject& s) {
  OJ j = OJ::object();
  j["vnext"] = listOrNull(s.Vnext, [](const VlessServerObject& x) { return enc(x); });
  return j;
}

OJ enc(const EngineOutbound& o) {
  OJ j = OJ::object();
  j["protocol"] = o.Protocol;
  if (o.Settings) j["settings"] = enc(*o.Settings);
  if (o.StreamSettings) j["streamSettings"] = *o.StreamSettings;
  if (!o.Tag.empty()) j["tag"] = o.Tag;
  return j;
}

OJ enc(const DnsServerObject& s) {
  OJ j = OJ::object();
  j["address"] = s.Address;
  j["port"] = s.Port;
  j["domains"] = stringsOrNull(s.Domains);
  j["expectedIPs"] = stringsOrNull(s.ExpectedIPs);
  j["unexpectedIPs"] = stringsOrNull(s.UnexpectedIPs);
  j["SkipFallback"] = s.SkipFallback;
  j["finalQuery"] = s.FinalQuery;
  j["tag"] = s.Tag;
  j["clientIP"] = s.ClientIP ? OJ(*s.ClientIP) : OJ(nullptr);
  j["queryStrategy"] = s.QueryStrategy;
  j["disableCache"] = s.DisableCache;
  return j;
}

OJ enc(const DNSObject& d) {
  OJ j = OJ::object();
  j["servers"] = listOrNull(d.Servers, [](const DnsServerObject& x) { return enc(x); });
  j["queryStrategy"] = d.QueryStrategy;
  return j;
}

OJ enc(const EngineConfig& c) {
  OJ j = OJ::object();
  j["log"] = OJ::object({{"loglevel", c.Log.Loglevel}});
  j["routing"] = enc(c.Routing);
  j["inbounds"] = listOrNull(c.Inbounds, [](const EngineInbound& x) { return enc(x); });
  j["outbounds"] = listOrNull(c.Outbounds, [](const EngineOutbound& x) { return enc(x); });
  j["dns"] = enc(c.DNS);
  return j;
}

std::string dumpIndented(const OJ& j, const char* typeName) {
  try {
    // Invalid UTF-8 in a text is replaced rather than failing the whole document.
    return j.dump(2, ' ', false, OJ::error_handler_t::replace);
  } catch (const std::exception& e) {
    logging::fatalf("Failed to marshal %s: %v", typeName, e.what());
  }
}

// ---------------------------------------------------------------- adaptation

const char* const kVlessOutTag = "vless-out";

DnsServerObject dnsServer(std::string address, std::vector<std::string> domains, bool skipFallback) {
  DnsServerObject s;
  s.Address = std::move(address);
  s.Port = 53;
  s.Domains = std::move(domains);
  s.ExpectedIPs = std::vector<std::string>{};
  s.UnexpectedIPs = std::vector<std::string>{};
  s.SkipFallback = skipFallback;
  return s;
}

EngineRuleObject rule(std::vector<std::string> domain, std::vector<std::string> ip, std::string outboundTag) {
  EngineRuleObject r;
  r.Domain = std::move(domain);
  r.IP = std::move(ip);
  r.OutboundTag = std::move(outboundTag);
  return r;
}

void appendRule(EngineConfig& c, EngineRuleObject r) {
  if (!c.Routing.Rules) c.Routing.Rules.emplace();
  c.Routing.Rules->push_back(std::move(r));
}

const std::string& pick(const std::vector<std::string>& from, std::mt19937_64& rng) {
  static const std::string empty;
  if (from.empty()) return empty;
  std::uniform_int_distribution<size_t> d(0, from.size() - 1);
  return from[d(rng)];
}

// The REALITY stream settings. Built as a value (same keys, same order as the
// engine's documented template) so a deployment value can never break the JSON.
OJ realityStreamSettings(const std::string& serverName, const std::string& publicKey,
                         const std::string& shortId) {
  OJ reality = OJ::object();
  reality["show"] = false;
  reality["fingerprint"] = "chrome";
  reality["serverName"] = serverName;
  reality["publicKey"] = publicKey;
  reality["shortId"] = shortId;
  reality["spiderX"] = "/";
  OJ j = OJ::object();
  j["network"] = "raw";
  j["security"] = "reality";
  j["realitySettings"] = std::move(reality);
  return j;
}

}  // namespace

RawJSON toJSON(const EngineConfig& c) {
  return enc(c);
}
RawJSON toJSON(const VlessOutboundCinfigurationObject& s) {
  return enc(s);
}

std::string EngineConfig::Dump() const {
  return dumpIndented(enc(*this), "EngineConfig");
}

std::string VlessOutboundCinfigurationObject::Dump() const {
  return dumpIndented(enc(*this), "VlessOutboundCinfigurationObject");
}

Result<EngineConfig> decodeEngineConfig(const RawJSON& j) {
  EngineConfig c;
  if (auto r = decodeConfig(j, c); !r) return fail(r.error());
  return c;
}

// Read in place: only the raw values are converted, never the whole document.
Result<EngineConfig> decodeEngineConfig(const nlohmann::json& j) {
  EngineConfig c;
  if (auto r = decodeConfig(j, c); !r) return fail(r.error());
  return c;
}

Result<EngineConfig> parseEngineConfig(std::string_view text) {
  if (auto r = checkJSONDepth(text); !r) return fail(r.error());
  OJ j = OJ::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid character in engine configuration JSON");
  return decodeEngineConfig(j);
}

const Error& ErrConfigHasNoInbounds() {
  static const Error e("config has no inbounds");
  return e;
}

const Error& ErrConfigHasInvalidOutbounds() {
  static const Error e("config has invalid outbounds");
  return e;
}

Result<EngineConfig> AdaptEngineConfig(const EngineConfig& source, int localPort,
                                       const std::string& serverIPv4, bool withSocksTun,
                                       const std::vector<std::string>& proxyOnlyDomains,
                                       const std::vector<std::string>& excludeIPv4,
                                       const std::vector<std::string>& excludeIPv6) {
  // A deep copy through the JSON form, so every change stays off the source.
  auto copy = parseEngineConfig(source.Dump());
  if (!copy) return fail(copy.error());
  EngineConfig c = std::move(*copy);

  if (!c.Inbounds || c.Inbounds->empty()) return fail(ErrConfigHasNoInbounds());
  if (!c.Outbounds || c.Outbounds->empty() || !c.Outbounds->front().Settings ||
      !c.Outbounds->front().Settings->Vnext || c.Outbounds->front().Settings->Vnext->empty()) {
    return fail(ErrConfigHasInvalidOutbounds());
  }

  c.Inbounds->front().Port = std::to_string(localPort);
  c.Outbounds->front().Settings->Vnext->front().Address = serverIPv4;
  c.Routing.DomainStrategy = "IPIfNonMatch";

  if (!withSocksTun) {
    if (!excludeIPv4.empty()) appendRule(c, rule({}, excludeIPv4, "direct"));
    if (!excludeIPv6.empty()) appendRule(c, rule({}, excludeIPv6, "direct"));

    auto cfg = deploy::current();
    if (!c.DNS.Servers) c.DNS.Servers.emplace();
    c.DNS.Servers->push_back(dnsServer("localhost", {"domain:ru", "domain:рф", "domain:su"}, true));
    c.DNS.Servers->push_back(dnsServer(cfg->EngineDohServer, {}, false));
    c.DNS.QueryStrategy = "UseIP";

    for (auto& o : *c.Outbounds) {
      if (o.Protocol == "vless") o.Tag = kVlessOutTag;
    }

    if (!proxyOnlyDomains.empty()) {
      // Unmatched traffic takes the first outbound, so the proxy outbounds go
      // last and only the listed domains reach them.
      std::stable_partition(c.Outbounds->begin(), c.Outbounds->end(),
                            [](const EngineOutbound& o) { return o.Tag != kVlessOutTag; });
      std::vector<std::string> domains = proxyOnlyDomains;
      domains.push_back(cfg->AddressEchoHost);
      appendRule(c, rule(std::move(domains), {}, kVlessOutTag));
    }
  }

  c.Log.Loglevel = "none";
  return c;
}

EngineConfig GetFreeProxyConfig(const std::map<std::string, std::string>& countryServers, int port) {
  auto cfg = deploy::current();
  thread_local std::mt19937_64 rng{std::random_device{}()};

  EngineConfig c;
  c.Log.Loglevel = "none";
  c.Routing.DomainStrategy = "AsIs";
  c.Routing.Rules = std::vector<EngineRuleObject>{rule({}, {"geoip:private"}, "direct")};

  EngineInbound in;
  in.Listen = "127.0.0.1";
  in.Port = std::to_string(port);
  in.Protocol = "socks";
  in.Settings = OJ::object();
  (*in.Settings)["auth"] = "noauth";
  (*in.Settings)["udp"] = true;
  (*in.Settings)["ip"] = "127.0.0.1";
  c.Inbounds = std::vector<EngineInbound>{std::move(in)};

  EngineOutbound direct;
  direct.Protocol = "freedom";
  direct.Tag = "direct";
  c.Outbounds = std::vector<EngineOutbound>{std::move(direct)};

  for (const auto& [country, address] : countryServers) {
    std::string tag = sformat("vless-out-%s", country);
    appendRule(c, rule({sformat(cfg->BackendHostPattern, country)}, {}, tag));

    VlessUserObject user{cfg->FreeProxyUserId, "none", "xtls-rprx-vision", 0};
    VlessServerObject server{address, 443, std::vector<VlessUserObject>{user}};
    EngineOutbound o;
    o.Protocol = "vless";
    o.Settings = VlessOutboundCinfigurationObject{std::vector<VlessServerObject>{server}};
    const auto& serverName = pick(cfg->CamouflageServerNames, rng);
    const auto& shortId = pick(cfg->RealityShortIds, rng);
    o.StreamSettings = realityStreamSettings(serverName, cfg->RealityPublicKey, shortId);
    o.Tag = tag;
    c.Outbounds->push_back(std::move(o));
  }
  return c;
}

}  // namespace velmora::vpnmanager
