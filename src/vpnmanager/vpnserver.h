#pragma once
// One server that the backend offers: its decoded JSON fields, the names of
// its tunnel, endpoint resolution with the record's own address cache, and
// the run-time state the connect flows share.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/error.h"
#include "dnsutils/dnsutils.h"
#include "model/engine_config.h"

namespace velmora::model {
struct ProxyServer;  // the VLESS view of a server, built by the connect flows
}

namespace velmora::vpnmanager {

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
  std::shared_ptr<model::EngineConfig> Vless;

  // Run-time state, never part of the backend's documents.
  std::atomic<bool> AWGConnected{false};
  std::atomic<bool> VLESSConnected{false};
  // Unbuffered: every send waits for the record's current state listener.
  std::shared_ptr<Chan<std::string>> State = std::make_shared<Chan<std::string>>();
  std::shared_ptr<model::ProxyServer> ProxyServer;
  std::atomic<bool> UpdateStateRunning{false};
  std::function<void()> OnClick;
  int Id = 0;

  Vpnserver() = default;
  Vpnserver(const Vpnserver&) = delete;
  Vpnserver& operator=(const Vpnserver&) = delete;

  // Decodes one server object: unknown keys ignored, missing values empty or
  // false, a value of the wrong type an error naming its key.
  static Result<std::shared_ptr<Vpnserver>> fromJson(const nlohmann::json& j);
  static Result<std::shared_ptr<Vpnserver>> fromJson(const nlohmann::ordered_json& j);

  std::string NamePretty() const;
  bool IsConnected() const;
  std::string Domain() const;
  std::string port() const;
  std::vector<std::string> DNSList() const;
  std::string TunnelName() const;
  std::string TunnelFileName() const;
  std::string TunnelWindowsServiceName() const;

  // The cached IPv4 address of the endpoint's host ("" when unknown); read
  // and written whole under its own lock.
  std::string ServerIPv4() const;
  void SetServerIPv4(std::string address);

  // Resolves Domain() (mesh servers when yggConnected, else the public race)
  // within 5 seconds, refreshing the cache; falls back to the cache silently.
  Result<std::string> ipv4(bool yggConnected, const dnsutils::ResolverSettings& resolvers);
  // ipv4, logging a failure.
  Result<std::string> GetIpv4(bool yggConnected, const dnsutils::ResolverSettings& resolvers);

  struct EndpointV4Result {
    std::string endpoint;  // "address:port"
    std::string address;
    std::optional<Error> err;
  };
  // The endpoint with its host replaced by the cached address, resolving
  // only when the cache is empty.
  EndpointV4Result EndpointV4(bool yggConnected, const dnsutils::ResolverSettings& resolvers);

  // The AmneziaWG device commands with the endpoint line appended.
  std::string IPCCommandsWithEndpoint(const std::string& endpoint) const;

private:
  mutable std::mutex ipMu_;
  std::string serverIPv4_;
};

using ServerList = std::vector<std::shared_ptr<Vpnserver>>;

}  // namespace velmora::vpnmanager
