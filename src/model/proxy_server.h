#pragma once
// The proxy side of a server: its engine configurations and run-time state.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/error.h"
#include "model/engine_config.h"

namespace velmora::model {

struct ProxyConfig {
  std::string Type;    // "vless (reality)"
  std::string Client;  // the engine's short name
  std::shared_ptr<EngineConfig> Config;
};

// A run-time flag that tasks write and read at once. Copies of the record
// (decoding returns one) take the value it has at that moment.
class SharedFlag {
public:
  SharedFlag(bool v = false) : v_(v) {}
  SharedFlag(const SharedFlag& o) : v_(o.v_.load()) {}
  SharedFlag& operator=(const SharedFlag& o) {
    v_ = o.v_.load();
    return *this;
  }
  SharedFlag& operator=(bool v) {
    v_ = v;
    return *this;
  }
  operator bool() const { return v_.load(); }

private:
  std::atomic<bool> v_;
};

struct ProxyServer {
  std::string Name;
  std::string Flag;
  std::vector<ProxyConfig> Configs;
  bool VlessEnabled = false;

  // Run-time only.
  SharedFlag Connected;
  // Domain names captured while the proxy runs.
  std::shared_ptr<Chan<std::string>> DomainsChannel;

  // "<flag> <name> ⭐️ vless", with " ✅" appended while connected.
  std::string NamePretty() const;
};

inline constexpr const char* kProxyConfigTypeVless = "vless (reality)";
inline constexpr const char* kProxyConfigClient = "xray";

// JSON forms {"type", "client", "config"} and {"name", "flag", "configs",
// "vless_enabled"}; the run-time fields have no key.
nlohmann::ordered_json toJSON(const ProxyConfig& c);
nlohmann::ordered_json toJSON(const ProxyServer& s);
Result<ProxyConfig> decodeProxyConfig(const nlohmann::ordered_json& j);
Result<ProxyServer> decodeProxyServer(const nlohmann::ordered_json& j);

}  // namespace velmora::model
