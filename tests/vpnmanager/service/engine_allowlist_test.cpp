// What the service accepts of an engine configuration: everything our own
// client builds gets through unchanged but for the inbound, which the service
// writes itself. The refusals are shown through the real service in
// tests/integration/engine_process_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "vpnmanager/engine_config.h"
#include "vpnmanager/service/engine_allowlist.h"

namespace velmora::vpnmanager {
namespace {

using json = nlohmann::ordered_json;

// A server's configuration as a backend sends it, with the sections and keys
// our client drops before it ever reaches the service.
const char* kBackendConfig = R"({
  "log": {"loglevel": "warning", "access": "/tmp/access.log"},
  "api": {"tag": "api"},
  "routing": {"domainStrategy": "AsIs", "domainMatcher": "hybrid",
    "rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct", "attrs": {":method": "GET"}},
              {"domain": ["domain:example.test"], "port": "443", "network": "tcp", "outboundTag": "proxy"}],
    "balancers": [{"tag": "b", "selector": ["proxy"]}]},
  "inbounds": [{"listen": "127.0.0.1", "port": "10808", "protocol": "socks",
                "settings": {"auth": "noauth", "udp": true}, "sniffing": {"enabled": true}}],
  "outbounds": [
    {"protocol": "vless", "tag": "proxy", "mux": {"enabled": true},
     "settings": {"vnext": [{"address": "vpn.example.test", "port": 443,
       "users": [{"id": "00000000-0000-4000-8000-000000000000", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "raw", "security": "reality",
       "realitySettings": {"show": false, "fingerprint": "chrome", "serverName": "a.test", "publicKey": "k",
                           "shortId": "ab12", "spiderX": "/"}}},
    {"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIP"}},
    {"protocol": "blackhole", "tag": "block"}],
  "dns": {"servers": [{"address": "1.1.1.1", "port": 53, "domains": ["domain:ru"], "SkipFallback": true}],
          "queryStrategy": "UseIP"}
})";

// The same port goes to the client-side builders and to acceptEngineConfig, so the written inbound
// can be compared with a fixed expectation.
constexpr int kPort = 1080;

// Keys as the engine compares them.
json folded(const json& j) {
  // Lowercases every object key recursively, recursing into arrays element by element and leaving
  // scalars as they are, so configs that differ only in key case compare equal. When two keys fold
  // to the same spelling, the later one in iteration order wins.
  if (j.is_array()) {
    json out = json::array();
    for (const auto& e : j) out.push_back(folded(e));
    return out;
  }
  if (!j.is_object()) return j;
  json out = json::object();
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[key] = folded(v);
  }
  return out;
}

// Taking the document by value leaves the caller's copy intact.
json withoutInbounds(json j) {
  j.erase("inbounds");
  return j;
}

TEST(EngineAllowlist, TakesEveryConfigurationOurClientBuildsAndWritesTheInboundItself) {
  auto backend = model::parseEngineConfig(kBackendConfig);
  ASSERT_TRUE(backend) << backend.error().message();
  const AdaptSettings adapt{"https://127.0.0.1/dns-query", "echo.test"};
  const FreeProxySettings freeProxy{
      "%s.mirror.test", "00000000-1111-2222-3333-444444444444", {"cam1.test"}, {"ab12"}, "PUBKEY"};
  struct Case {
    std::string name;
    model::EngineConfig config;
  };
  std::vector<Case> cases;
  // The SOCKS-tunnel and plain-proxy adaptations of the backend config, plus the
  // GetFreeProxyConfig output, cover every shape the client builds.
  for (bool withSocksTun : {true, false}) {
    auto c = AdaptEngineConfig(*backend, adapt, kPort, "203.0.113.7", withSocksTun, {"site.test"},
                               {"10.0.0.0/8"}, {"fc00::/7"});
    ASSERT_TRUE(c) << c.error().message();
    cases.push_back({withSocksTun ? "VPN v2" : "Proxy", *c});
  }
  cases.push_back({"backend access", GetFreeProxyConfig({{"de", "198.51.100.4"}}, kPort, freeProxy)});

  // The inbound the service writes for these configs: loopback listen, the given port, SOCKS with
  // no auth, UDP on and ip set to loopback.
  const json inbound = json::parse(R"([{"listen": "127.0.0.1", "port": 1080, "protocol": "socks",
      "settings": {"auth": "noauth", "udp": true, "ip": "127.0.0.1"}}])");
  for (const auto& c : cases) {
    // Each config is serialised with Dump and reparsed, so the service sees JSON text rather than
    // the model.
    const json sent = json::parse(c.config.Dump());
    auto got = acceptEngineConfig(sent, kPort);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ((*got)["inbounds"], inbound) << c.name;
    // Apart from the inbound, once key case is folded, the result equals what was sent, so nothing
    // the client builds is dropped or rewritten.
    EXPECT_EQ(folded(withoutInbounds(*got)), folded(withoutInbounds(sent))) << c.name;
  }
}

TEST(EngineAllowlist, WritesKeysInOneSpellingAndKeepsNothingUnlisted) {
  // Mixed-case keys are accepted and written in lowercase. The inbound's own udp and tag values
  // survive, while listen, protocol, auth and ip are filled in by the service.
  auto got = acceptEngineConfig(json::parse(R"({
      "LOG": {"LogLevel": "none"},
      "Outbounds": [{"Protocol": "freedom", "TAG": "direct"}],
      "INBOUNDS": [{"Port": 2080, "Settings": {"UDP": false}, "Tag": "in"}]})"),
                                2080);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, json::parse(R"({
      "log": {"loglevel": "none"},
      "outbounds": [{"protocol": "freedom", "tag": "direct"}],
      "inbounds": [{"listen": "127.0.0.1", "port": 2080, "protocol": "socks",
                    "settings": {"auth": "noauth", "udp": false, "ip": "127.0.0.1"}, "tag": "in"}]})"));
  // With no inbound sent, the service's own is there all the same.
  auto bare = acceptEngineConfig(json::object(), 2080);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ((*bare)["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_EQ((*bare)["inbounds"].size(), 1U);
}

}  // namespace
}  // namespace velmora::vpnmanager
