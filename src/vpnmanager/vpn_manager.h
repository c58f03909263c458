#pragma once
// The client side of a connection: one streaming call to the local service
// per connect, the service's states turned into connection events for the
// controller, and in the proxy protocols the captured domain names passed on.
// Disconnecting is cancelling the Context given to the connect.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "dnsutils/dnsutils.h"
#include "grpcclient/client.h"
#include "model/proxy_server.h"
#include "vpnmanager/connect_session.h"
#include "vpnmanager/engine_config.h"
#include "vpnmanager/server_runtime.h"

namespace velmora::vpnmanager {

// One connection event.
struct VPNState {
  std::string State;      // "on" / "off" (the controller also posts "connecting")
  std::string Protocol;   // "VPN v1", "VPN v2" or "Proxy"
  std::string StateInfo;  // on "on": the server's flag and name; empty on "off"
  std::shared_ptr<ServerRuntime> ConnectingVpnServer;
};

using ServiceClient = grpcclient::ServiceClient;

// The deployment's values the connect flows use.
struct ConnectSettings {
  dnsutils::ResolverSettings resolvers;  // for a server's endpoint
  AdaptSettings engine;                  // for the engine configuration of a connection
};

class VPNManager {
public:
  explicit VPNManager(ConnectSettings settings = {});
  // Ends and joins every connect task (see Shutdown).
  ~VPNManager();
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  ServerList Servers;
  // Unbuffered: read by the controller's connection-state task.
  Chan<VPNState> StateAdv;
  std::atomic<bool> LocalDNSIsRunning{false};
  // A tunnel or proxy is up: set on "on", cleared on "off".
  std::atomic<bool> ConnectedStatus{false};

  // The client is quitting: open streams are cancelled, listeners stop and
  // every waiting report is dropped; then all tasks are joined.
  void Shutdown();

  // For the connect flows.
  const ConnectSettings& settings() const { return settings_; }
  const Context& life() const { return lifeScope_.first; }
  TaskGroup& tasks() { return tasks_; }
  SessionChain& sessions() { return sessions_; }
  // Posts an event, waiting for the controller; false once shutting down.
  bool post(VPNState ev);

private:
  ConnectSettings settings_;
  std::pair<Context, CancelFunc> lifeScope_;
  SessionChain sessions_;
  TaskGroup tasks_;
};

// "VPN v1": resolves the endpoint and starts the state listener and the
// stream task; an unresolvable endpoint is returned and starts nothing.
Result<void> ConnectAWG(const std::shared_ptr<ServerRuntime>& server, const Context& ctx, VPNManager& manager,
                        std::shared_ptr<ServiceClient> client, bool yggConnectd,
                        const std::vector<std::string>& excludeIPv4,
                        const std::vector<std::string>& excludeIPv6);

// "VPN v2" (withSocksTun) and "Proxy": starts the connect task and the state
// listener and returns at once (never an error). The connect task waits for
// the controller's `isDisconnected` flag, resolves the server, picks a local
// port (written through `port`, also on failure) and opens one stream per
// engine configuration. A connect that fails before any stream opens reports
// "off" to its listener, as a stream that never opens does; one whose `ctx`
// ends first reports nothing. `collectDomains` is read live, for "Proxy"
// only (a "VPN v2" connection has no recorder and drops captured names);
// `infoChannel` is not used; `isDisconnected` must outlive the manager (the controller's flag).
Result<void> ConnectVless(const std::shared_ptr<ServerRuntime>& server, const Context& ctx,
                          VPNManager& manager, bool withSocksTun,
                          std::shared_ptr<std::atomic<bool>> collectDomains, Chan<std::string>* infoChannel,
                          std::atomic<bool>& isDisconnected, std::shared_ptr<ServiceClient> client,
                          std::function<void(int)> port, std::vector<std::string> proxyOnlyDomains,
                          bool yggConnected, std::vector<std::string> excludeIPv4,
                          std::vector<std::string> excludeIPv6);

struct ConnectFirstResult {
  int port = 0;
  std::optional<Error> err;
  int streams = 0;  // stream tasks started
};

// Picks a free local port (1080 to 2080), adapts each engine configuration
// for it and starts one stream task per configuration, reporting to `state`.
ConnectFirstResult ConnectFirst(const std::shared_ptr<model::ProxyServer>& proxy, const Context& ctx,
                                VPNManager& manager, std::shared_ptr<ConnectSession> state,
                                const std::string& serverIPv4, bool withSocksTun,
                                std::shared_ptr<std::atomic<bool>> collectDomains,
                                Chan<std::string>* infoChannel, std::shared_ptr<ServiceClient> client,
                                const std::vector<std::string>& proxyOnlyDomains,
                                const std::vector<std::string>& excludeIPv4,
                                const std::vector<std::string>& excludeIPv6);

// The server's proxy view, built on first use when it has a VLESS
// configuration; empty otherwise.
std::shared_ptr<model::ProxyServer> GetProxyServer(ServerRuntime& server);
// Builds the proxy view if missing, with a new unbuffered domain queue.
void InitProxyServer(ServerRuntime& server);
// Clears the proxy view's connected flag; nothing else.
void Disconnect(model::ProxyServer& proxy);

}  // namespace velmora::vpnmanager
