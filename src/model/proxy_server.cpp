/*
 * Converts ProxyServer and ProxyConfig to and from their JSON objects, and builds the server's
 * display name. Encoding writes keys in a fixed order into ordered_json. Decoding reads a known
 * set of keys, hands a config's "config" object to decodeEngineConfig, and returns the first error
 * it meets. The run-time members Connected and DomainsChannel are never read or written here.
 */
#include "model/proxy_server.h"

#include "base/format.h"

namespace velmora::model {

using OJ = nlohmann::ordered_json;

std::string ProxyServer::NamePretty() const {
  const char* vless = VlessEnabled ? "⭐️ vless" : "";
  // With VlessEnabled false the middle part is empty, leaving a doubled space. Flag "F" and Name
  // "N" give "F N " and, while connected, "F N  ✅".
  if (Connected) return sformat("%s %s %s ✅", Flag, Name, vless);
  return sformat("%s %s %s", Flag, Name, vless);
}

OJ toJSON(const ProxyConfig& c) {
  OJ j = OJ::object();
  j["type"] = c.Type;
  j["client"] = c.Client;
  j["config"] = c.Config ? toJSON(*c.Config) : OJ(nullptr);
  return j;
}

OJ toJSON(const ProxyServer& s) {
  OJ j = OJ::object();
  j["name"] = s.Name;
  j["flag"] = s.Flag;
  // An empty Configs list is written as null rather than [], and decodeProxyServer reads null back
  // as an empty list.
  if (s.Configs.empty()) {
    j["configs"] = nullptr;
  } else {
    OJ a = OJ::array();
    for (const auto& c : s.Configs) a.push_back(toJSON(c));
    j["configs"] = std::move(a);
  }
  j["vless_enabled"] = s.VlessEnabled;
  return j;
}

namespace {

Result<void> readText(const OJ& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing key and a null value both leave out unchanged.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(sformat("json: %q is not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<ProxyConfig> decodeProxyConfig(const OJ& j) {
  ProxyConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return fail("json: proxy config is not an object");
  if (auto r = readText(j, "type", c.Type); !r) return fail(r.error());
  if (auto r = readText(j, "client", c.Client); !r) return fail(r.error());
  // A null or missing "config" leaves Config as an empty pointer. Otherwise the engine decoder's
  // result is moved into a new shared EngineConfig.
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    auto cfg = decodeEngineConfig(*it);
    if (!cfg) return fail(cfg.error());
    c.Config = std::make_shared<EngineConfig>(std::move(*cfg));
  }
  return c;
}

Result<ProxyServer> decodeProxyServer(const OJ& j) {
  ProxyServer s;
  if (j.is_null()) return s;
  if (!j.is_object()) return fail("json: proxy server is not an object");
  if (auto r = readText(j, "name", s.Name); !r) return fail(r.error());
  if (auto r = readText(j, "flag", s.Flag); !r) return fail(r.error());
  if (auto it = j.find("configs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: \"configs\" is not a list");
    // Configs are decoded in order, and the first bad one fails the whole server.
    for (const auto& e : *it) {
      auto c = decodeProxyConfig(e);
      if (!c) return fail(c.error());
      s.Configs.push_back(std::move(*c));
    }
  }
  if (auto it = j.find("vless_enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("json: \"vless_enabled\" is not a boolean");
    s.VlessEnabled = it->get<bool>();
  }
  return s;
}

}  // namespace velmora::model
