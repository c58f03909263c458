/*
 * Builds the deployment configuration in layers. defaults() fills the hosts, resolvers, REALITY
 * parameters, secrets and component paths with compiled-in values. applyOverride() walks a JSON
 * object and hands each key to a typed setter from a static table. load() finds the override file
 * and layers it on defaults(). Each setter pairs a DeploymentConfig member pointer with the as<T>
 * converter chosen by that member's type, so all fields of one type share the same type and range
 * checks. An unknown key, wrong type or out-of-range value stops the whole override with an error
 * naming the key.
 */
#include "deploy/deploy_config.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8_path.h"

namespace velmora::deploy {

DeploymentConfig defaults() {
  DeploymentConfig c;
  // Placeholder operator hosts: a real deployment ships its own override.
  c.BackendHostPattern = "%s.mirror.velmora.example";
  c.BackendHosts = {"cdn.velmora.example", "api.velmora.example", "ru.api.velmora.example"};
  // Each country code is put into the pattern, so the list holds three fixed hosts followed by six
  // derived ones; "de" gives "de.mirror.velmora.example".
  for (const char* cc : {"de", "uk", "sg", "tr", "us", "jp"}) {
    c.BackendHosts.push_back(sformat(c.BackendHostPattern, cc));
  }
  c.BackendDiscoveryDomain = "api.velmora.example";
  c.MeshBackendHost = "mesh.velmora.example";
  c.MeshDnsServers = {"[200:1111:2222:3333:4444:5555:6666:7777]:53",
                      "[200:8888:9999:aaaa:bbbb:cccc:dddd:eeee]:53"};
  // Ten addresses, 0x1001 through 0x100a printed in hex: "201:1001::1" up to "201:100a::1".
  for (int i = 1; i <= 10; ++i) {
    c.MeshBackendNodes.push_back(sformat("201:%x::1", 0x1000 + i));
  }
  // Keyed by country code; this set includes "nl", which the derived backend hosts above do not.
  for (const char* cc : {"de", "uk", "nl", "sg", "tr", "us", "jp"}) {
    c.BackendProxyHosts[cc] = sformat("%s.proxy.velmora.example", cc);
  }
  c.AddressEchoHost = "ip.velmora.example";

  c.PublicResolvers = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "77.88.8.8"};
  c.DotEndpoints = {{"8.8.8.8:853", "dns.google"},          {"8.8.4.4:853", "dns.google"},
                    {"1.1.1.1:853", "cloudflare-dns.com"},  {"1.0.0.1:853", "cloudflare-dns.com"},
                    {"9.9.9.9:853", "dns.quad9.net"},       {"77.88.8.8:853", "common.dot.dns.yandex.net"}};

  c.CamouflageServerNames = {
      "cdnjs.cloudflare.com", "www.googleapis.com",  "fonts.googleapis.com",  "fonts.gstatic.com",
      "www.google.com",       "www.bing.com",        "www.microsoft.com",     "graph.microsoft.com",
      "login.microsoftonline.com", "api.github.com", "github.com",            "github.githubassets.com",
      "telegram.org",         "web.telegram.org",    "www.reddit.com"};
  // 100 four-digit identifiers from a fixed sequence (repeats are allowed).
  std::uint32_t x = 0x5eed1234;
  for (int i = 0; i < 100; ++i) {
    // A 32-bit linear congruential step; unsigned arithmetic wraps modulo 2^32, so the same 100
    // identifiers come out on every run.
    x = x * 1664525u + 1013904223u;
    // Takes bits 12 to 27 of the state and prints them as four zero-padded hex digits.
    c.RealityShortIds.push_back(sformat("%04x", static_cast<unsigned>((x >> 12) & 0xFFFF)));
  }
  c.RealityPublicKey = "q8Jb0sK3m1xV7wRZt2uY5nE9pL4dF6gH8aC0iO2eT1M";
  c.FreeProxyUserId = "5f3c1a2e-9b7d-4e61-8a0f-2c4d6e8b1a35";
  c.EngineDohServer = "https://1.1.1.1/dns-query";

  c.MeshPeerHosts = {"peer1.velmora.example", "peer2.velmora.example", "peer3.velmora.example"};
  c.MeshPeerServerNames = {"sites.builder.example", "cdn.commerce.example", "stats.commerce.example",
                           "shop.commerce.example"};
  c.MeshPeerPassword = "Rt0zOgGy1MuKj6Jq";

  c.RegistrationHashKey = "VelmoraRegKey2024";  // 17 characters
  c.SettingsPassphrase = "velmora-settings-passphrase-0123456789abcd";  // 42 characters

  c.SignInBotUrl = "https://t.me/velmora_example_bot";
  c.DomainCollectionHelpUrl = "https://velmora.example/help/collections";

  // WireGuardPath, ResourcesDir, ServiceLauncher, ServiceTokenFolder and ExtraRootCAFile are not
  // set here and stay empty, which selects the fallbacks their declarations describe.
  c.EnginePath = "v2ray";
  c.EngineUser = "velmora-engine";
  c.MeshNodePath = "yggdrasil";
  c.MeshSocketDir = "/var/run/velmora";
  c.WireGuardSocketDir = "/var/run/wireguard";
  return c;
}

namespace {

using json = nlohmann::json;

// The primary template has no definition, so every member type listed in the setter table needs
// one of the specialisations below.
template <class T>
Result<T> as(const json& v, const std::string& key);

template <>
Result<std::string> as<std::string>(const json& v, const std::string& key) {
  if (!v.is_string()) return fail(sformat("deployment setting %q: want a string", key));
  return v.get<std::string>();
}

template <>
Result<int> as<int>(const json& v, const std::string& key) {
  if (!v.is_number_integer()) return fail(sformat("deployment setting %q: want an integer", key));
  auto n = v.get<long long>();
  // ServicePort is the only top-level int in the setter table, so this is its bound: 70000 fails,
  // and 3.0 fails the integer test because JSON parses it as a float.
  if (n < 0 || n > 65535) return fail(sformat("deployment setting %q: %d is out of range", key, n));
  return static_cast<int>(n);
}

template <>
Result<std::vector<std::string>> as<std::vector<std::string>>(const json& v, const std::string& key) {
  // The first non-string element rejects the whole list; an empty array is accepted and empties
  // the default list.
  if (!v.is_array()) return fail(sformat("deployment setting %q: want a list of strings", key));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(sformat("deployment setting %q: want a list of strings", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <>
Result<std::map<std::string, std::string>> as<std::map<std::string, std::string>>(const json& v,
                                                                                   const std::string& key) {
  // An empty object yields an empty map, which replaces the default table entirely.
  if (!v.is_object()) return fail(sformat("deployment setting %q: want an object of strings", key));
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return fail(sformat("deployment setting %q: want an object of strings", key));
    out[k] = e.get<std::string>();
  }
  return out;
}

template <>
Result<std::vector<DotEndpoint>> as<std::vector<DotEndpoint>>(const json& v, const std::string& key) {
  auto bad = [&] {
    return fail(sformat("deployment setting %q: want a list of {\"address\", \"serverName\"}", key));
  };
  if (!v.is_array()) return bad();
  std::vector<DotEndpoint> out;
  for (const auto& e : v) {
    // Keys other than address and serverName are ignored; both required keys must be present and
    // hold strings.
    if (!e.is_object() || !e.contains("address") || !e["address"].is_string() ||
        !e.contains("serverName") || !e["serverName"].is_string()) {
      return bad();
    }
    out.push_back({e["address"].get<std::string>(), e["serverName"].get<std::string>()});
  }
  return out;
}

template <>
Result<ClientTimings> as<ClientTimings>(const json& v, const std::string& key) {
  if (!v.is_object()) return fail(sformat("deployment setting %q: want an object of milliseconds", key));
  static const std::map<std::string, int ClientTimings::*> fields = {
      {"SignInRetryMs", &ClientTimings::SignInRetryMs},
      {"ConnectTimeoutMs", &ClientTimings::ConnectTimeoutMs},
      {"UpdateFirstCheckMs", &ClientTimings::UpdateFirstCheckMs},
      {"UpdateCheckIntervalMs", &ClientTimings::UpdateCheckIntervalMs},
  };
  // out starts from ClientTimings' own defaults, not from the config's current values, so omitted
  // keys revert; {"ConnectTimeoutMs": 1000} yields 1000 together with 5000, 120000 and 3600000.
  ClientTimings out;
  for (const auto& [k, e] : v.items()) {
    auto it = fields.find(k);
    if (it == fields.end()) return fail(sformat("deployment setting %q: unknown key %q", key, k));
    // The one-day bound of 86400000 ms lies below INT_MAX, so the get<int>() that follows cannot
    // overflow.
    if (!e.is_number_integer() || e.get<long long>() < 0 || e.get<long long>() > 86400000) {
      return fail(sformat("deployment setting %q: %q wants milliseconds up to a day", key, k));
    }
    out.*(it->second) = e.get<int>();
  }
  return out;
}

template <>
Result<SocksTunLimits> as<SocksTunLimits>(const json& v, const std::string& key) {
  if (!v.is_object()) return fail(sformat("deployment setting %q: want an object of counts", key));
  static const std::map<std::string, int SocksTunLimits::*> fields = {
      {"MaxRelays", &SocksTunLimits::MaxRelays},
      {"MaxUdpSessions", &SocksTunLimits::MaxUdpSessions},
      {"RelayIdleSeconds", &SocksTunLimits::RelayIdleSeconds},
  };
  // As with the timings, keys left out of the object fall back to the struct defaults of 1024, 256
  // and 300.
  SocksTunLimits out;
  for (const auto& [k, e] : v.items()) {
    auto it = fields.find(k);
    if (it == fields.end()) return fail(sformat("deployment setting %q: unknown key %q", key, k));
    // Zero would refuse every flow; more than 65535 relays would need more
    // descriptors than a service can count on.
    if (!e.is_number_integer() || e.get<long long>() < 1 || e.get<long long>() > 65535) {
      return fail(sformat("deployment setting %q: %q wants a whole number from 1 to 65535", key, k));
    }
    out.*(it->second) = e.get<int>();
  }
  return out;
}

using Setter = std::function<Result<void>(DeploymentConfig&, const json&, const std::string&)>;

template <class T>
Setter field(T DeploymentConfig::*member) {
  // The member is written only after conversion succeeds; the converter's error, which already
  // names the key, is passed through unchanged.
  return [member](DeploymentConfig& c, const json& v, const std::string& key) -> Result<void> {
    auto r = as<T>(v, key);
    if (!r) return fail(r.error());
    c.*member = std::move(*r);
    return {};
  };
}

const std::map<std::string, Setter>& setters() {
  using C = DeploymentConfig;
  // Built once on first use as a function-local static; applyOverride rejects any key missing from
  // this table, so a new DeploymentConfig field needs an entry here before it can be overridden.
  static const std::map<std::string, Setter> m = {
      {"ServiceHost", field(&C::ServiceHost)},
      {"ServicePort", field(&C::ServicePort)},
      {"ServiceTokenFolder", field(&C::ServiceTokenFolder)},
      {"BackendHosts", field(&C::BackendHosts)},
      {"BackendHostPattern", field(&C::BackendHostPattern)},
      {"BackendDiscoveryDomain", field(&C::BackendDiscoveryDomain)},
      {"MeshBackendHost", field(&C::MeshBackendHost)},
      {"MeshDnsServers", field(&C::MeshDnsServers)},
      {"MeshBackendNodes", field(&C::MeshBackendNodes)},
      {"BackendProxyHosts", field(&C::BackendProxyHosts)},
      {"AddressEchoHost", field(&C::AddressEchoHost)},
      {"PublicResolvers", field(&C::PublicResolvers)},
      {"DotEndpoints", field(&C::DotEndpoints)},
      {"ExtraRootCAFile", field(&C::ExtraRootCAFile)},
      {"CamouflageServerNames", field(&C::CamouflageServerNames)},
      {"RealityShortIds", field(&C::RealityShortIds)},
      {"RealityPublicKey", field(&C::RealityPublicKey)},
      {"FreeProxyUserId", field(&C::FreeProxyUserId)},
      {"EngineDohServer", field(&C::EngineDohServer)},
      {"MeshPeerHosts", field(&C::MeshPeerHosts)},
      {"MeshPeerServerNames", field(&C::MeshPeerServerNames)},
      {"MeshPeerPassword", field(&C::MeshPeerPassword)},
      {"RegistrationHashKey", field(&C::RegistrationHashKey)},
      {"SettingsPassphrase", field(&C::SettingsPassphrase)},
      {"SignInBotUrl", field(&C::SignInBotUrl)},
      {"DomainCollectionHelpUrl", field(&C::DomainCollectionHelpUrl)},
      {"EnginePath", field(&C::EnginePath)},
      {"EngineUser", field(&C::EngineUser)},
      {"MeshNodePath", field(&C::MeshNodePath)},
      {"MeshSocketDir", field(&C::MeshSocketDir)},
      {"WireGuardPath", field(&C::WireGuardPath)},
      {"WireGuardSocketDir", field(&C::WireGuardSocketDir)},
      {"ResourcesDir", field(&C::ResourcesDir)},
      {"ServiceLauncher", field(&C::ServiceLauncher)},
      {"Timings", field(&C::Timings)},
      {"SocksTun", field(&C::SocksTun)},
  };
  return m;
}

}  // namespace

Result<DeploymentConfig> applyOverride(DeploymentConfig base, const std::string& jsonText) {
  // Parsing without exceptions yields a discarded value on malformed text, which the next line
  // checks.
  json doc = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("deployment settings: not valid JSON");
  if (!doc.is_object()) return fail("deployment settings: want a JSON object");
  const auto& table = setters();
  // Keys are applied one by one to the by-value copy of base; the first failure returns, so the
  // caller never receives a partially overridden config.
  for (const auto& [key, value] : doc.items()) {
    auto it = table.find(key);
    if (it == table.end()) return fail(sformat("deployment setting %q: unknown key", key));
    if (auto r = it->second(base, value, key); !r) return fail(r.error());
  }
  return base;
}

Result<DeploymentConfig> load(const std::string& exeDir, const std::string& systemDir) {
  std::string path;
  // A non-empty VELMORA_DEPLOY wins even when that file is missing: the read below then fails
  // instead of falling back to the other folders. An empty value is ignored.
  if (const char* env = std::getenv("VELMORA_DEPLOY"); env && *env) {
    path = env;
  } else {
    // exeDir is checked before systemDir; an empty directory is skipped, and an exists() error
    // counts as the file being absent.
    for (const auto& dir : {exeDir, systemDir}) {
      if (dir.empty()) continue;
      auto p = pathFromUTF8(dir) / kFileName;
      std::error_code ec;
      if (std::filesystem::exists(p, ec)) {
        path = pathToUTF8(p);
        break;
      }
    }
  }
  // Finding no file is not an error: the compiled-in defaults are returned unchanged.
  if (path.empty()) return defaults();
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  if (!in) return fail(sformat("deployment settings: cannot read %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = applyOverride(defaults(), ss.str());
  // The path is prefixed with %w, so the underlying error stays wrapped inside the new one.
  if (!r) return fail(errorf("%s: %w", path, r.error()));
  return r;
}

}  // namespace velmora::deploy
