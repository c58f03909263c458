#pragma once
// A server record as the client runs it: the backend's record plus the
// run-time state the connect flows share and the endpoint resolution with
// the server's own address cache.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "dnsutils/dnsutils.h"
#include "model/proxy_server.h"
#include "model/vpnserver.h"

namespace velmora::vpnmanager {

struct ServerRuntime : model::Vpnserver {
  ServerRuntime() = default;
  explicit ServerRuntime(model::Vpnserver record) : model::Vpnserver(std::move(record)) {}
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  std::atomic<bool> AWGConnected{false};
  std::atomic<bool> VLESSConnected{false};
  // Unbuffered: every send waits for the server's current state listener.
  std::shared_ptr<Chan<std::string>> State = std::make_shared<Chan<std::string>>();
  std::shared_ptr<model::ProxyServer> ProxyServer;
  std::atomic<bool> UpdateStateRunning{false};
  std::function<void()> OnClick;

  bool IsConnected() const;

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

private:
  mutable std::mutex ipMu_;
  std::string serverIPv4_;
};

using ServerList = std::vector<std::shared_ptr<ServerRuntime>>;

// The records of `servers`, as the window and the tray show them.
model::ServerList Records(const ServerList& servers);

}  // namespace velmora::vpnmanager
