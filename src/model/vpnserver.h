#pragma once
// One server that the backend offers: its decoded JSON fields and the names
// derived from them. What a connection does with it at run time is the
// client's (vpnmanager::ServerRuntime).
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/engine_config.h"

namespace velmora::model {

struct Vpnserver {
  // Decoded from the backend's record.
  std::string Endpoint;
  std::string Flag;
  std::string Name;
  std::string DNS1;
  std::string DNS2;
  std::string IPv4;
  std::string IPv6;
  std::string ClientConfig;
  std::string IPCCommands;
  bool AWG = false;
  // The engine configuration of the "vless" key; null when the key is absent
  // or null (the server offers no VLESS protocols).
  std::shared_ptr<EngineConfig> Vless;
  // The record's place in the list the client shows, given when it loads it.
  int Id = 0;

  // Decodes one server object: unknown keys ignored, missing values empty or
  // false, a value of the wrong type an error naming its key.
  static Result<std::shared_ptr<Vpnserver>> fromJson(const nlohmann::json& j);
  static Result<std::shared_ptr<Vpnserver>> fromJson(const nlohmann::ordered_json& j);

  std::string NamePretty() const;
  std::string Domain() const;
  std::string port() const;
  std::vector<std::string> DNSList() const;
  std::string TunnelName() const;
  std::string TunnelFileName() const;
  std::string TunnelWindowsServiceName() const;
  // The AmneziaWG device commands with the endpoint line appended.
  std::string IPCCommandsWithEndpoint(const std::string& endpoint) const;
};

using ServerList = std::vector<std::shared_ptr<Vpnserver>>;

}  // namespace velmora::model
