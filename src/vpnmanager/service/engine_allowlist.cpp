/*
 * Checks a caller-sent engine configuration against an allowlist and returns the JSON the engine
 * is given. Each Check takes a value and its path, then either refuses it with an error naming
 * that path or returns what to pass on. object, list and the other checks compose into one checker
 * per section. object rebuilds objects from listed members only, in our spelling, and free lets
 * open-ended transport settings through after a scan for file names and socket options.
 * acceptEngineConfig sets the inbounds aside, checks everything else, then writes one local SOCKS
 * inbound of its own.
 */
#include "vpnmanager/service/engine_allowlist.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace velmora::vpnmanager {

namespace {

using json = nlohmann::ordered_json;

// Takes an accepted value (already at `path`) and gives what the engine gets.
using Check = std::function<Result<json>(const json& v, const std::string& path)>;

// The reason, when given, follows the path after a colon; without one the message ends at "is not
// accepted".
Error refused(const std::string& path, const std::string& why = {}) {
  return Error(sformat("engine configuration: %q is not accepted%s", path, why.empty() ? "" : ": " + why));
}

// A key as the engine compares it: ASCII case ignored, and the two letters
// its JSON reader also folds to ASCII ones (the long s and the Kelvin sign).
std::string lower(std::string s) {
  // The multibyte letters are replaced before ASCII lowering, each by one byte, and the search
  // resumes where the replacement stood. So the long s followed by "ockopt" compares equal to
  // "sockopt".
  for (auto [from, to] : {std::pair<std::string_view, char>{"\xc5\xbf", 's'}, {"\xe2\x84\xaa", 'k'}}) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at))
      s.replace(at, from.size(), 1, to);
  }
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "ext:FILE:LIST" (and the engines' "ext-domain:", "ext-ip:") make the engine
// read a file named by the caller.
bool namesFile(const std::string& s) {
  const std::string l = lower(s);
  // The prefix test runs on the folded text, so "EXT:" and "Ext-ip:" are caught too; any text
  // starting with "ext-" counts as naming a file.
  return l.starts_with("ext:") || l.starts_with("ext-");
}

Check text() {
  return [](const json& v, const std::string& path) -> Result<json> {
    if (!v.is_string()) return fail(refused(path, "want text"));
    return v;
  };
}

Check oneOf(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](const json& v, const std::string& path) -> Result<json> {
    // Comparison is exact and case-sensitive, unlike key matching; the refusal lists the allowed
    // values, such as only "none", "http".
    if (v.is_string() && std::find(allowed.begin(), allowed.end(), v.get<std::string>()) != allowed.end()) {
      return v;
    }
    std::string want;
    for (const auto& a : allowed) want += (want.empty() ? "" : ", ") + sformat("%q", a);
    return fail(refused(path, "only " + want));
  };
}

Check flag() {
  return [](const json& v, const std::string& path) -> Result<json> {
    if (!v.is_boolean()) return fail(refused(path, "want true or false"));
    return v;
  };
}

Check number() {
  return [](const json& v, const std::string& path) -> Result<json> {
    // Only an integer JSON number passes; 443.0 or "443" is refused.
    if (!v.is_number_integer()) return fail(refused(path, "want a whole number"));
    return v;
  };
}

// A port or a range of them: a number or text.
Check ports() {
  return [](const json& v, const std::string& path) -> Result<json> {
    // Neither the number nor the text is inspected further, so a range such as "1000-2000" passes
    // as text.
    if (!v.is_number_integer() && !v.is_string()) return fail(refused(path, "want a port"));
    return v;
  };
}

// Only the absent value: our own encoder writes "vnext": null into the
// settings of outbounds that have none.
Check nothing() {
  // Every value that reaches this check is refused. A null value never reaches it, because object
  // stores null members without calling their check.
  return [](const json&, const std::string& path) -> Result<json> { return fail(refused(path)); };
}

Check list(Check each) {
  return [each = std::move(each)](const json& v, const std::string& path) -> Result<json> {
    if (!v.is_array()) return fail(refused(path, "want a list"));
    json out = json::array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto& e = v[i];
      // Element paths carry the index, such as "routing.rules[2]", so a refusal deep inside names
      // the exact element.
      const std::string at = sformat("%s[%d]", path, i);
      if (e.is_null()) {
        out.push_back(e);
        continue;
      }
      auto r = each(e, at);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// Domains, addresses and networks to match, never a file to read them from.
Check matchers() {
  return list([](const json& v, const std::string& path) -> Result<json> {
    if (!v.is_string()) return fail(refused(path, "want text"));
    // Each entry must be text that names no file: "domain:example.com" passes and "ext:geo.dat:cn"
    // is refused.
    if (namesFile(v.get<std::string>())) return fail(refused(path, "it names a file"));
    return v;
  });
}

// Names mapped to texts (HTTP attributes to match), never a script.
Check textMap() {
  return [](const json& v, const std::string& path) -> Result<json> {
    if (!v.is_object()) return fail(refused(path, "want an object of texts"));
    // Keys are free and only the values' type is checked, so nested objects and numbers are
    // refused.
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) return fail(refused(path + "." + k, "want text"));
    }
    return v;
  };
}

struct Member {
  std::string key;
  Check check;
};

// An object of these members only. The engine reads keys ignoring case, so
// they are matched so here too, and written in our spelling; a key given
// twice in two spellings is refused rather than left to the engine's choice.
Check object(std::vector<Member> members) {
  return [members = std::move(members)](const json& v, const std::string& path) -> Result<json> {
    if (!v.is_object()) return fail(refused(path, "want an object"));
    json out = json::object();
    for (const auto& [k, e] : v.items()) {
      const std::string at = path.empty() ? k : path + "." + k;
      // Both sides are folded, so "Protocol" and "PROTOCOL" match the member "protocol"; the
      // output key is always the member's spelling.
      const auto m = std::find_if(members.begin(), members.end(),
                                  [&](const Member& m) { return lower(m.key) == lower(k); });
      // A key with no member is refused, so the result holds listed members only.
      if (m == members.end()) return fail(refused(at));
      // Two spellings of one key land on the same output key, so the second, such as "tag" after
      // "Tag", is refused here.
      if (out.contains(m->key)) return fail(refused(at, "given twice"));
      if (e.is_null()) {  // the engine reads null as absent
        out[m->key] = e;
        continue;
      }
      auto r = m->check(e, at);
      if (!r) return fail(r.error());
      out[m->key] = std::move(*r);
    }
    return out;
  };
}

// Transport details we do not list one by one (paths, headers, service
// names) may hold anything but file names and socket options.
Result<void> guardFree(const json& v, const std::string& path) {
  if (v.is_string()) {
    if (namesFile(v.get<std::string>())) return fail(refused(path, "it names a file"));
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = guardFree(v[i], sformat("%s[%d]", path, i)); !r) return r;
    }
    return {};
  }
  if (!v.is_object()) return {};
  for (const auto& [k, e] : v.items()) {
    const std::string at = path + "." + k;
    const std::string l = lower(k);
    // These keys are refused at any depth: sockopt, any key ending in "file" such as
    // certificateFile, certificates, and keys that themselves name a file. Numbers, flags and null
    // pass.
    if (l == "sockopt" || l.ends_with("file") || l == "certificates" || namesFile(k)) {
      return fail(refused(at));
    }
    if (auto r = guardFree(e, at); !r) return r;
  }
  return {};
}

Check free() {
  return [](const json& v, const std::string& path) -> Result<json> {
    // The value is returned as sent, so keys inside free sections keep their spelling and are not
    // rewritten.
    if (auto r = guardFree(v, path); !r) return fail(r.error());
    return v;
  };
}

Check vlessSettings() {
  auto user = object({{"id", text()}, {"encryption", text()}, {"flow", text()}, {"level", number()}});
  auto server = object({{"address", text()}, {"port", number()}, {"users", list(user)}});
  return object({{"vnext", list(server)}});
}

Check streamSettings() {
  auto tls = object({{"serverName", text()},
                     {"alpn", list(text())},
                     {"fingerprint", text()},
                     {"minVersion", text()},
                     {"maxVersion", text()},
                     {"cipherSuites", text()},
                     {"enableSessionResumption", flag()},
                     {"pinnedPeerCertificateChainSha256", list(text())}});
  auto reality = object({{"show", flag()},
                         {"fingerprint", text()},
                         {"serverName", text()},
                         {"publicKey", text()},
                         {"shortId", text()},
                         {"spiderX", text()}});
  // "security" may be any text, while network must be one of a fixed list; each transport's own
  // settings go through free.
  std::vector<Member> members = {// No "domainsocket": its address is a file.
                                 {"network", oneOf({"raw", "tcp", "ws", "grpc", "http", "h2", "xhttp",
                                                    "splithttp", "httpupgrade", "kcp", "mkcp", "quic"})},
                                 {"security", text()},
                                 {"tlsSettings", tls},
                                 {"realitySettings", reality}};
  for (const char* transport :
       {"rawSettings", "tcpSettings", "wsSettings", "grpcSettings", "httpSettings", "xhttpSettings",
        "splithttpSettings", "httpupgradeSettings", "kcpSettings", "quicSettings"}) {
    members.push_back({transport, free()});
  }
  return object(std::move(members));
}

Result<json> outbound(const json& v, const std::string& path) {
  if (!v.is_object()) return fail(refused(path, "want an object"));
  std::string protocol;
  for (const auto& [k, e] : v.items()) {
    // The protocol is looked up case-insensitively before the object check, to choose which
    // settings schema applies. Only a text value counts, and the comparison below is exact, so
    // "VLESS" is refused.
    if (lower(k) == "protocol" && e.is_string()) protocol = e.get<std::string>();
  }
  Check settings;
  if (protocol == "vless") {
    settings = vlessSettings();
  } else if (protocol == "freedom") {
    settings = object({{"domainStrategy", text()}, {"vnext", nothing()}});
  } else if (protocol == "blackhole") {
    settings = object({{"response", object({{"type", oneOf({"none", "http"})}})}, {"vnext", nothing()}});
  } else {
    // Also reached when protocol is missing or not text, since protocol then stays empty.
    return fail(refused(path + ".protocol", R"(only "vless", "freedom" or "blackhole")"));
  }
  // The whole outbound, protocol included, then goes through object, which also refuses a second
  // protocol key in another spelling.
  return object(
      {{"protocol", text()}, {"settings", settings}, {"streamSettings", streamSettings()}, {"tag", text()}})(
      v, path);
}

Check routing() {
  auto rule = object({{"type", oneOf({"field"})},
                      {"domainMatcher", text()},
                      {"domain", matchers()},
                      {"domains", matchers()},
                      {"ip", matchers()},
                      {"port", ports()},
                      {"sourcePort", ports()},
                      {"network", text()},
                      {"source", matchers()},
                      {"user", list(text())},
                      {"inboundTag", list(text())},
                      {"protocol", list(text())},
                      {"attrs", textMap()},
                      {"outboundTag", text()},
                      {"balancerTag", text()},
                      {"ruleTag", text()}});
  auto balancer = object({{"tag", text()}, {"selector", list(text())}, {"fallbackTag", text()}});
  return object({{"domainStrategy", text()},
                 {"domainMatcher", text()},
                 {"rules", list(rule)},
                 {"balancers", list(balancer)}});
}

Check dns() {
  auto serverObject = object({{"address", text()},
                              {"port", number()},
                              {"domains", matchers()},
                              {"expectIPs", matchers()},
                              {"expectedIPs", matchers()},
                              {"unexpectedIPs", matchers()},
                              {"skipFallback", flag()},
                              {"finalQuery", flag()},
                              {"tag", text()},
                              {"clientIP", text()},
                              {"queryStrategy", text()},
                              {"disableCache", flag()}});
  // A server is either a bare address text, returned as is, or an object checked against
  // serverObject.
  Check server = [serverObject](const json& v, const std::string& path) -> Result<json> {
    if (v.is_string()) return v;  // an address alone
    return serverObject(v, path);
  };
  return object({{"servers", list(server)},
                 {"hosts", free()},
                 {"clientIp", text()},
                 {"queryStrategy", text()},
                 {"disableCache", flag()},
                 {"disableFallback", flag()},
                 {"disableFallbackIfMatch", flag()},
                 {"tag", text()}});
}

// The caller's inbound may only say what the service builds anyway; the
// service writes it afresh. Returns the "udp" and "tag" asked for.
struct InboundAsked {
  bool udp = false;
  // Null when no tag was asked for; acceptEngineConfig then writes none.
  json tag;
};

Result<InboundAsked> inbound(const json& v, int port) {
  InboundAsked asked;
  // Absent inbounds, an empty list and a null first element all give the defaults: no UDP and no
  // tag.
  if (v.is_null()) return asked;
  if (!v.is_array()) return fail(refused("inbounds", "want a list"));
  // More than one inbound is refused at the second, whatever it holds.
  if (v.size() > 1) return fail(refused("inbounds[1]", "only one local SOCKS inbound"));
  if (v.empty() || v[0].is_null()) return asked;
  Check requestedPort = [port](const json& p, const std::string& path) -> Result<json> {
    const std::string want = std::to_string(port);
    // The port must equal the one the service picked, as a number or as its decimal text; "010808"
    // fails the text comparison.
    if ((p.is_number_integer() && p.get<long long>() == port) ||
        (p.is_string() && p.get<std::string>() == want)) {
      return p;
    }
    return fail(refused(path, sformat("only the requested port %d", port)));
  };
  auto shape = object(
      {{"listen", oneOf({"127.0.0.1", ""})},
       {"port", requestedPort},
       {"protocol", oneOf({"socks"})},
       {"settings", object({{"auth", oneOf({"noauth"})}, {"udp", flag()}, {"ip", oneOf({"127.0.0.1"})}})},
       {"tag", text()}});
  auto in = shape(v[0], "inbounds[0]");
  if (!in) return fail(in.error());
  // Only udp and tag are kept from the checked inbound; the rest is checked only so that a
  // conflicting request is refused.
  if (auto s = in->find("settings"); s != in->end() && s->is_object()) {
    if (auto udp = s->find("udp"); udp != s->end() && udp->is_boolean()) asked.udp = udp->get<bool>();
  }
  if (auto t = in->find("tag"); t != in->end() && t->is_string()) asked.tag = *t;
  return asked;
}

}  // namespace

Result<json> acceptEngineConfig(const json& sent, int port) {
  // The service's own port must lie in kFirstEnginePort..65535; a bad port fails before the
  // configuration is read.
  if (port < kFirstEnginePort || port > 65535) {
    return fail(Error(
        sformat("engine configuration: port %d is not accepted: only %d-65535", port, kFirstEnginePort)));
  }
  if (!sent.is_object()) return fail("engine configuration: want a JSON object");
  json inbounds;
  json rest = json::object();
  for (const auto& [k, v] : sent.items()) {
    if (lower(k) == "inbounds") {
      if (!inbounds.is_null()) return fail(refused(k, "given twice"));
      // A null inbounds value is stored as an empty list, so a later second spelling still finds
      // it set and is refused; inbound() treats the empty list as absent.
      inbounds = v.is_null() ? json::array() : v;
    } else {
      rest[k] = v;
    }
  }
  auto asked = inbound(inbounds, port);
  if (!asked) return fail(asked.error());
  auto top = object({{"log", object({{"loglevel", text()}})},
                     {"routing", routing()},
                     {"outbounds", list(Check(outbound))},
                     {"dns", dns()}});
  // With an empty path, refusal paths start at the key itself, as in "outbounds[0].protocol".
  auto out = top(rest, "");
  if (!out) return fail(out.error());

  // The inbound is always built afresh: listen address, port, protocol and auth are fixed, and
  // only udp and the tag come from the request.
  json socks = json::object();
  socks["listen"] = "127.0.0.1";
  socks["port"] = port;
  socks["protocol"] = "socks";
  socks["settings"] = json{{"auth", "noauth"}, {"udp", asked->udp}, {"ip", "127.0.0.1"}};
  if (!asked->tag.is_null()) socks["tag"] = asked->tag;
  (*out)["inbounds"] = json::array({std::move(socks)});
  return out;
}

}  // namespace velmora::vpnmanager
