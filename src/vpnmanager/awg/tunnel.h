#pragma once
// The AmneziaWG tunnel of one ConnectAWGStream call: brought up from the
// wg-quick text, reported "awg-on", kept until the call's context ends, then
// reported "awg-off" and torn down in reverse on every way out.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "platform/tunnel_device.h"
#include "vpnmanager/awg/routes.h"

namespace velmora::model {
struct AWGTunnelRequest;
}

namespace velmora::awg {

// The fixed tunnel name: adapter, UAPI endpoint and scripts carry it.
inline constexpr const char* kTunnelName = "Velmora";

class Tunnel {
public:
  struct Options {
    // Pause before each further adapter-creation attempt.
    std::chrono::milliseconds adapterRetryDelay{1000};
  };

  Tunnel(platform::TunnelPlatform platform, std::shared_ptr<Routes> routes, Options options);
  Tunnel(platform::TunnelPlatform platform, std::shared_ptr<Routes> routes)
      : Tunnel(std::move(platform), std::move(routes), Options{}) {}

  // Runs one tunnel until ctx ends. Reports go to vpnState; failures show as
  // "awg-off" (no adapter) or as silence, and are written to the log.
  void ConnectAmneziaWireGuard(const Context& ctx, const std::string& clientConfig,
                               Chan<std::string>& vpnState, const std::string& serverIpv4,
                               const std::vector<std::string>& excludeCidrListIPv4,
                               const std::vector<std::string>& excludeCidrListIPv6);

private:
  platform::TunnelPlatform p_;
  std::shared_ptr<Routes> routes_;
  Options options_;
};

// The service's ConnectAWGStream worker running `tunnel`.
std::function<void(const Context&, const model::AWGTunnelRequest&, Chan<std::string>&)> tunnelWorker(
    std::shared_ptr<Tunnel> tunnel);

}  // namespace velmora::awg
