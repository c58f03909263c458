/*
 * Tests the engine configuration codec and the two builders that use it. Parsing keeps only known
 * sections and keys, writes them in a fixed order, turns absent lists into null and refuses wrong
 * types and over-deep nesting; Dump gives two-space indented text that parses back to the same
 * text. AdaptEngineConfig makes a changed copy of a backend configuration, rewriting the port,
 * first outbound address, routing strategy, log level, rules and DNS, and GetFreeProxyConfig
 * builds one reality outbound per country. DeployFixture holds the settings both builders read.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vpnmanager/engine_config.h"

using namespace velmora;
using namespace velmora::model;
using namespace velmora::vpnmanager;
using OJ = nlohmann::ordered_json;

namespace {

// What a backend sends: extra sections and keys the engine must never see.
const char* kBackendConfig = R"({
  "log": {"loglevel": "warning", "access": "/tmp/access.log"},
  "policy": {"levels": {"0": {"handshake": 4}}},
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}],
    "balancers": [{"tag": "b", "selector": ["proxy"]}]
  },
  "inbounds": [{"listen": "127.0.0.1", "port": "10808", "protocol": "socks",
                "sniffing": {"enabled": true}}],
  "outbounds": [
    {"protocol": "vless", "tag": "proxy", "mux": {"enabled": false},
     "settings": {"vnext": [{"address": "vpn.example", "port": 443,
                             "users": [{"id": "u-1", "encryption": "none", "flow": "xtls-rprx-vision", "level": 0, "email": "x"}]}],
                  "domainStrategy": "UseIPv4"},
     "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {"serverName": "a", "shortId": "b"}}},
    {"protocol": "vless", "tag": "backup",
     "settings": {"vnext": [{"address": "backup.example", "port": 8443, "users": []}]}},
    {"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIP"}}
  ]
})";

// Parses the shared backend sample, reporting any parse error as a test failure with its message.
EngineConfig backend() {
  auto c = parseEngineConfig(kBackendConfig);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

// Parses Dump() back as ordered JSON so tests can check key order as well as values.
OJ dumped(const EngineConfig& c) {
  return OJ::parse(c.Dump());
}

struct DeployFixture : ::testing::Test {
  // DNS-over-HTTPS address that becomes the second DNS server, and the host appended to the proxy
  // domain rule.
  const AdaptSettings adapt{"https://127.0.0.1/dns-query", "echo.test"};
  // Host pattern whose %s becomes the country code, user id, candidate server names, candidate
  // short ids and public key of the free reality outbounds.
  const FreeProxySettings freeProxy{"%s.mirror.test", "00000000-1111-2222-3333-444444444444",
                                    {"cam1.test", "cam2.test"}, {"ab12", "cd34"}, "PUBKEY"};
};

// Returns keys in document order, which ordered_json preserves.
std::vector<std::string> keysOf(const OJ& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST(EngineConfigCodec, DropsUnknownKeysAndWritesKeysInOrder) {
  // Keys the codec does not know, such as access, policy, sniffing, mux and the user's email, are
  // gone, and a dns section is written even though the source has none.
  OJ j = dumped(backend());
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"log", "routing", "inbounds", "outbounds", "dns"}));
  EXPECT_EQ(j["log"], OJ::parse(R"({"loglevel":"warning"})"));
  EXPECT_EQ(keysOf(j["routing"]), (std::vector<std::string>{"domainStrategy", "rules", "balancers"}));
  EXPECT_EQ(j["routing"]["rules"][0], OJ::parse(R"({"ip":["geoip:private"],"outboundTag":"direct"})"));
  EXPECT_EQ(keysOf(j["inbounds"][0]), (std::vector<std::string>{"listen", "port", "protocol", "settings"}));
  EXPECT_TRUE(j["inbounds"][0]["settings"].is_null());  // absent → null, not omitted
  const auto& proxy = j["outbounds"][0];
  EXPECT_EQ(keysOf(proxy), (std::vector<std::string>{"protocol", "settings", "streamSettings", "tag"}));
  EXPECT_EQ(keysOf(proxy["settings"]), std::vector<std::string>{"vnext"});  // "domainStrategy" dropped
  EXPECT_EQ(proxy["settings"]["vnext"][0]["users"][0],
            OJ::parse(R"({"id":"u-1","encryption":"none","flow":"xtls-rprx-vision","level":0})"));
  // Raw JSON keeps its value and key order.
  EXPECT_EQ(keysOf(proxy["streamSettings"]),
            (std::vector<std::string>{"network", "security", "realitySettings"}));
  // An empty users list stays an empty array rather than turning into null.
  EXPECT_TRUE(j["outbounds"][1]["settings"]["vnext"][0]["users"].is_array());
  // Another protocol's settings keep only the VLESS shape.
  EXPECT_EQ(j["outbounds"][2]["settings"], OJ::parse(R"({"vnext":null})"));
  // The absent dns section comes out as its defaults: null servers and an empty strategy.
  EXPECT_EQ(j["dns"], OJ::parse(R"({"servers":null,"queryStrategy":""})"));
}

TEST(EngineConfigCodec, DumpIsTwoSpaceIndentedAndRoundTrips) {
  EngineConfig c = backend();
  std::string text = c.Dump();
  // rfind at position 0 checks that the text starts with this exact indented prefix.
  EXPECT_EQ(text.rfind("{\n  \"log\": {\n    \"loglevel\": \"warning\"\n  },\n", 0), 0u) << text;
  EXPECT_EQ(c.ByteDump(), text);
  auto again = parseEngineConfig(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Dump(), text);
  // A nested settings object can be dumped on its own in the same two-space format.
  VlessOutboundCinfigurationObject s = *c.Outbounds->at(1).Settings;
  EXPECT_EQ(s.Dump(),
            "{\n  \"vnext\": [\n    {\n      \"address\": \"backup.example\",\n      \"port\": 8443,\n"
            "      \"users\": []\n    }\n  ]\n}");
}

TEST(EngineConfigCodec, EmptyRecordWritesNullListsAndOmitsOptionalKeys) {
  // Unset lists are written as null while unset strings are written as "", and every section is
  // present.
  EXPECT_EQ(dumped(EngineConfig{}), OJ::parse(R"({"log":{"loglevel":""},
      "routing":{"domainStrategy":"","rules":null},"inbounds":null,"outbounds":null,
      "dns":{"servers":null,"queryStrategy":""}})"));
  EngineConfig c;
  c.Routing.Rules = std::vector<EngineRuleObject>{EngineRuleObject{}};
  c.Outbounds = std::vector<EngineOutbound>{EngineOutbound{}};
  OJ j = dumped(c);
  // Optional keys of a rule or an outbound are omitted when unset, leaving only outboundTag and
  // protocol.
  EXPECT_EQ(j["routing"]["rules"][0], OJ::parse(R"({"outboundTag":""})"));
  EXPECT_EQ(j["outbounds"][0], OJ::parse(R"({"protocol":""})"));
}

TEST(EngineConfigCodec, WrongShapesAreErrors) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Types are strict: an inbound port must be a string, vnext port and level must be integers,
  // lists must be arrays of the right element type and the top level an object; null is accepted
  // wherever a value may be absent, including the whole document.
  const Case cases[] = {
      {"numeric inbound port", R"({"inbounds":[{"port":1080}]})", false},
      {"string vnext port", R"({"outbounds":[{"settings":{"vnext":[{"port":"443"}]}}]})", false},
      {"fractional level", R"({"outbounds":[{"settings":{"vnext":[{"users":[{"level":1.5}]}]}}]})", false},
      {"object where list", R"({"routing":{"rules":{}}})", false},
      {"number in string list", R"({"routing":{"rules":[{"domain":[1]}]}})", false},
      {"bool as text", R"({"dns":{"servers":[{"SkipFallback":"yes"}]}})", false},
      {"top-level array", R"([])", false},
      {"not JSON", R"({"log":)", false},
      {"nulls everywhere",
       R"({"log":null,"routing":{"rules":[null]},"inbounds":null,"dns":{"servers":[{"clientIP":null}]}})",
       true},
      {"top-level null", "null", true},
  };
  for (const auto& c : cases) {
    auto r = parseEngineConfig(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
  // The error message names the dotted path of the bad field.
  auto r = parseEngineConfig(R"({"inbounds":[{"port":1080}]})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("inbounds.port"), std::string::npos) << r.error().message();
}

// Raw values are copied, encoded and compared recursively, so a configuration
// deeper than the bound is refused when parsed; one just inside it survives
// Dump() and the adaptation's deep copy.
TEST(EngineConfigCodec, NestingIsBounded) {
  // Builds n nested empty arrays; for example n = 2 gives "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Counting the top object, the inbounds array and the inbound object as three levels, 126 more
  // arrays reach 129 and are refused, while 125 reach exactly 128 and are accepted; very deep
  // input gets the same message.
  for (const std::string& doc : {R"({"routing":{"balancers":)" + nested(200000) + "}}",
                                 R"({"outbounds":[{"streamSettings":)" + nested(200000) + "}]}",
                                 R"({"inbounds":[{"settings":)" + nested(126) + "}]}"}) {
    auto r = parseEngineConfig(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "JSON nested deeper than 128 levels");
  }
  auto c = parseEngineConfig(R"({"inbounds":[{"settings":)" + nested(125) +
                             R"(}],"outbounds":[{"settings":{"vnext":[{}]}}]})");
  ASSERT_TRUE(c) << c.error().message();
  // The adapted copy must carry the deepest accepted raw value through unchanged.
  auto adapted = AdaptEngineConfig(*c, AdaptSettings{}, 1080, "192.0.2.1", true, {}, {}, {});
  ASSERT_TRUE(adapted) << adapted.error().message();
  EXPECT_EQ(dumped(*adapted)["inbounds"][0]["settings"].dump(), nested(125));
}

TEST(EngineConfigCodec, DnsServerKeysAndCapitalSkipFallback) {
  // Input uses a lowercase skipFallback, yet it is read into the SkipFallback field.
  auto c = parseEngineConfig(
      R"({"dns":{"servers":[{"address":"1.2.3.4","skipFallback":true,"clientIP":"5.6.7.8","expectedIPs":[]}]}})");
  ASSERT_TRUE(c);
  OJ s = dumped(*c)["dns"]["servers"][0];
  // Every server key is written whether or not it was given, unset lists as null and an empty list
  // as an empty array.
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{"address", "port", "domains", "expectedIPs", "unexpectedIPs",
                                                 "SkipFallback", "finalQuery", "tag", "clientIP",
                                                 "queryStrategy", "disableCache"}));
  EXPECT_EQ(s["SkipFallback"], true);  // the engine reads keys case-insensitively, and so do we
  EXPECT_EQ(s["clientIP"], "5.6.7.8");
  EXPECT_TRUE(s["domains"].is_null());
  EXPECT_TRUE(s["expectedIPs"].is_array());
}

class AdaptEngineConfigTest : public DeployFixture {};

// With proxy-only domains, direct moves first and the VLESS outbounds follow, all retagged
// vless-out; rules keep the backend rule first, then the IPv4 direct rule, then a domain rule.
TEST_F(AdaptEngineConfigTest, ProxyWithProxyOnlyDomainsPutsVlessLastAndRoutesTheDomains) {
  EngineConfig src = backend();
  const std::string before = src.Dump();
  const std::vector<std::string> domains = {"a.example", "b.example"};
  // Arguments are inbound port, address for the first outbound, the socks-tun flag, proxy-only
  // domains, IPv4 ranges and IPv6 ranges sent direct.
  auto r = AdaptEngineConfig(src, adapt, 2081, "203.0.113.9", false, domains, {"10.0.0.0/8"}, {});
  ASSERT_TRUE(r) << r.error().message();
  // The source and the domain list must be left unchanged by adaptation.
  EXPECT_EQ(src.Dump(), before);  // source untouched
  EXPECT_EQ(domains, (std::vector<std::string>{"a.example", "b.example"}));

  OJ j = dumped(*r);
  EXPECT_EQ(j["log"]["loglevel"], "none");
  // The port is written as a string, matching the inbound port type rule.
  EXPECT_EQ(j["inbounds"][0]["port"], "2081");
  EXPECT_EQ(j["routing"]["domainStrategy"], "IPIfNonMatch");
  ASSERT_EQ(j["outbounds"].size(), 3u);
  EXPECT_EQ(j["outbounds"][0]["tag"], "direct");
  // Only the pair of addresses is checked, not which VLESS outbound carries which.
  std::multiset<std::string> vlessAddresses;
  for (int i : {1, 2}) {
    EXPECT_EQ(j["outbounds"][i]["protocol"], "vless");
    EXPECT_EQ(j["outbounds"][i]["tag"], "vless-out");
    vlessAddresses.insert(j["outbounds"][i]["settings"]["vnext"][0]["address"].get<std::string>());
  }
  // The first outbound of the source got the address, wherever it ends up.
  EXPECT_EQ(vlessAddresses, (std::multiset<std::string>{"203.0.113.9", "backup.example"}));

  const auto& rules = j["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[1], OJ::parse(R"({"ip":["10.0.0.0/8"],"outboundTag":"direct"})"));
  // The adapt host is appended after the given domains.
  EXPECT_EQ(rules[2],
            OJ::parse(R"({"domain":["a.example","b.example","echo.test"],"outboundTag":"vless-out"})"));

  EXPECT_EQ(j["dns"]["queryStrategy"], "UseIP");
  // DNS gets a localhost server for the listed zones, skipping fallback, then the adapt DoH
  // server, with query strategy UseIP.
  EXPECT_EQ(j["dns"]["servers"], OJ::parse(R"([
    {"address":"localhost","port":53,"domains":["domain:ru","domain:рф","domain:su"],"expectedIPs":[],
     "unexpectedIPs":[],"SkipFallback":true,"finalQuery":false,"tag":"","clientIP":null,"queryStrategy":"",
     "disableCache":false},
    {"address":"https://127.0.0.1/dns-query","port":53,"domains":[],"expectedIPs":[],"unexpectedIPs":[],
     "SkipFallback":false,"finalQuery":false,"tag":"","clientIP":null,"queryStrategy":"","disableCache":false}])"));
}

// Without proxy-only domains the source outbound order is kept, so the first outbound, now holding
// the new address, stays first and no domain rule is added; an empty IPv4 list adds no IPv4 rule.
TEST_F(AdaptEngineConfigTest, ProxyWithoutProxyOnlyDomainsKeepsOrderAndAddsNoDomainRule) {
  auto r = AdaptEngineConfig(backend(), adapt, 2081, "203.0.113.9", false, {}, {}, {"fc00::/7"});
  ASSERT_TRUE(r);
  OJ j = dumped(*r);
  std::vector<std::string> tags;
  for (const auto& o : j["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"vless-out", "vless-out", "direct"}));
  EXPECT_EQ(j["outbounds"][0]["settings"]["vnext"][0]["address"], "203.0.113.9");
  const auto& rules = j["routing"]["rules"];
  ASSERT_EQ(rules.size(), 2u);  // the backend's rule plus exactly one IPv6 rule
  EXPECT_EQ(rules[1], OJ::parse(R"({"ip":["fc00::/7"],"outboundTag":"direct"})"));
}

// With the socks-tun flag, domains and IP ranges are ignored and the result equals the source with
// only these four fields changed.
TEST_F(AdaptEngineConfigTest, SocksTunChangesOnlyPortAddressStrategyAndLogLevel) {
  EngineConfig src = backend();
  auto r =
      AdaptEngineConfig(src, adapt, 3000, "198.51.100.1", true, {"a.example"}, {"10.0.0.0/8"}, {"fc00::/7"});
  ASSERT_TRUE(r);
  EngineConfig expected = src;
  expected.Inbounds->at(0).Port = "3000";
  expected.Outbounds->at(0).Settings->Vnext->at(0).Address = "198.51.100.1";
  expected.Routing.DomainStrategy = "IPIfNonMatch";
  expected.Log.Loglevel = "none";
  EXPECT_EQ(r->Dump(), expected.Dump());
}

// Adaptation needs at least one inbound and a first outbound with a non-empty vnext; a freedom
// outbound first fails even when a later one is valid, and errors are matched by identity with
// is().
TEST_F(AdaptEngineConfigTest, Failures) {
  struct Case {
    const char* name;
    const char* json;
    const Error& err;
  };
  const Case cases[] = {
      {"no inbounds", R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{}]}}]})",
       ErrConfigHasNoInbounds()},
      {"empty inbounds", R"({"inbounds":[],"outbounds":[{"settings":{"vnext":[{}]}}]})",
       ErrConfigHasNoInbounds()},
      {"no outbounds", R"({"inbounds":[{}]})", ErrConfigHasInvalidOutbounds()},
      {"freedom first", R"({"inbounds":[{}],"outbounds":[{"protocol":"freedom"},
          {"protocol":"vless","settings":{"vnext":[{"address":"x"}]}}]})",
       ErrConfigHasInvalidOutbounds()},
      {"empty vnext", R"({"inbounds":[{}],"outbounds":[{"protocol":"vless","settings":{"vnext":[]}}]})",
       ErrConfigHasInvalidOutbounds()},
  };
  for (const auto& c : cases) {
    auto src = parseEngineConfig(c.json);
    ASSERT_TRUE(src) << c.name;
    auto r = AdaptEngineConfig(*src, adapt, 1, "192.0.2.1", false, {}, {}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.err)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(ErrConfigHasNoInbounds().message(), "config has no inbounds");
  EXPECT_EQ(ErrConfigHasInvalidOutbounds().message(), "config has invalid outbounds");
}

class FreeProxyConfigTest : public DeployFixture {};

// Expected shape: one socks inbound on the given port with these settings keys in order, a freedom
// direct outbound first, a private-IP direct rule first, and for each country a reality outbound
// tagged vless-out-<code> with a rule sending the pattern host to it.
TEST_F(FreeProxyConfigTest, OneRealityOutboundPerCountry) {
  EngineConfig c = GetFreeProxyConfig({{"de", "192.0.2.10"}, {"nl", "192.0.2.20"}}, 2080, freeProxy);
  OJ j = dumped(c);
  EXPECT_EQ(j["log"]["loglevel"], "none");
  EXPECT_EQ(j["routing"]["domainStrategy"], "AsIs");
  EXPECT_EQ(j["inbounds"], OJ::parse(R"([{"listen":"127.0.0.1","port":"2080","protocol":"socks",
      "settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}}])"));
  EXPECT_EQ(keysOf(j["inbounds"][0]["settings"]), (std::vector<std::string>{"auth", "udp", "ip"}));
  EXPECT_EQ(j["dns"], OJ::parse(R"({"servers":null,"queryStrategy":""})"));
  EXPECT_EQ(j["outbounds"][0], OJ::parse(R"({"protocol":"freedom","tag":"direct"})"));

  const auto& rules = j["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], OJ::parse(R"({"ip":["geoip:private"],"outboundTag":"direct"})"));
  ASSERT_EQ(j["outbounds"].size(), 3u);
  // Country order among rules is not fixed, so rules are compared by their tag.
  std::map<std::string, std::string> ruleHostByTag;
  for (int i : {1, 2}) ruleHostByTag[rules[i]["outboundTag"]] = rules[i]["domain"][0];
  EXPECT_EQ(ruleHostByTag, (std::map<std::string, std::string>{{"vless-out-de", "de.mirror.test"},
                                                               {"vless-out-nl", "nl.mirror.test"}}));
  for (int i : {1, 2}) {
    const auto& o = j["outbounds"][i];
    // The country code is read back from the tag suffix.
    std::string cc = o["tag"].get<std::string>().substr(std::string("vless-out-").size());
    EXPECT_EQ(o["settings"]["vnext"][0]["address"], cc == "de" ? "192.0.2.10" : "192.0.2.20");
    EXPECT_EQ(o["settings"]["vnext"][0]["port"], 443);
    EXPECT_EQ(o["settings"]["vnext"][0]["users"], OJ::parse(R"([{"id":"00000000-1111-2222-3333-444444444444",
        "encryption":"none","flow":"xtls-rprx-vision","level":0}])"));
    const auto& ss = o["streamSettings"];
    EXPECT_EQ(keysOf(ss), (std::vector<std::string>{"network", "security", "realitySettings"}));
    EXPECT_EQ(ss["network"], "raw");
    EXPECT_EQ(ss["security"], "reality");
    const auto& rs = ss["realitySettings"];
    EXPECT_EQ(keysOf(rs), (std::vector<std::string>{"show", "fingerprint", "serverName", "publicKey",
                                                    "shortId", "spiderX"}));
    EXPECT_EQ(rs["show"], false);
    EXPECT_EQ(rs["fingerprint"], "chrome");
    // Server name and short id are each one of the given candidates; which one is chosen is not
    // fixed.
    EXPECT_TRUE(rs["serverName"] == "cam1.test" || rs["serverName"] == "cam2.test");
    EXPECT_EQ(rs["publicKey"], "PUBKEY");
    EXPECT_TRUE(rs["shortId"] == "ab12" || rs["shortId"] == "cd34");
    EXPECT_EQ(rs["spiderX"], "/");
  }
}

// With no countries only the direct outbound and the private-IP rule remain.
TEST_F(FreeProxyConfigTest, EmptyMapGivesTheBaseOnly) {
  OJ j = dumped(GetFreeProxyConfig({}, 3079, freeProxy));
  EXPECT_EQ(j["routing"]["rules"].size(), 1u);
  EXPECT_EQ(j["outbounds"].size(), 1u);
  EXPECT_EQ(j["inbounds"][0]["port"], "3079");
}

TEST(EngineConfigCodec, DecodesFromAnUnorderedDocumentToo) {
  // decodeEngineConfig also takes unordered JSON, ignores unknown top-level keys, keeps inbound
  // settings as raw values and applies the same string-port rule.
  auto j = nlohmann::json::parse(R"({"inbounds":[{"port":"1","settings":{"udp":true}}],"extra":1})");
  auto c = decodeEngineConfig(j);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Inbounds->at(0).Port, "1");
  EXPECT_EQ(c->Inbounds->at(0).Settings->at("udp"), true);
  EXPECT_FALSE(decodeEngineConfig(nlohmann::json::parse(R"({"inbounds":[{"port":1}]})")));
}
