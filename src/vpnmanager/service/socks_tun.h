#pragma once
// The SOCKS tunnel adapter of "VPN v2": a TUN adapter fed into the engine's
// local SOCKS port by our forwarder, the default route pointed at it and a
// host route keeping the engine's own connection to the server on the
// physical gateway. One SOCKS tunnel at a time per process.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/ip_helper.h"
#include "platform/tunnel_device.h"
#include "vpnmanager/awg/routes.h"
#include "vpnmanager/service/forwarder.h"

namespace velmora::vpnmanager {

inline constexpr const char* kSocksTunDevice = "Velmora";
inline constexpr const char* kSocksTunAddress = "10.18.0.1";
inline constexpr std::uint8_t kSocksTunPrefix = 24;
// TCP ends in this machine's own stack, so the adapter's packets never meet
// a real link: the largest size means the fewest packets to move.
inline constexpr std::uint32_t kSocksTunMtu = 65520;

// In the chain of SetupSocketTun's error when the default interface could
// not be found: that failure, alone, has already sent "off".
const Error& ErrNoDefaultInterface();

struct ForwarderSettings {
  std::string device;
  std::string proxy;     // "socks5://127.0.0.1:<port>"
  std::string logLevel;  // "silent"
  // The physical interface; the forwarder itself talks only to the proxy
  // on loopback, so none of its traffic can loop into the adapter.
  std::string interface;
};

struct SocksTunPlatform {
  std::shared_ptr<platform::TunDriver> tun;
  std::shared_ptr<platform::AdapterCommands> commands;
  std::shared_ptr<platform::IpHelper> net;
};

class SocksTun {
public:
  SocksTun(SocksTunPlatform platform, std::shared_ptr<awg::Routes> routes, ForwarderLimits limits = {});
  ~SocksTun();

  // The friendly name of the interface that carries traffic to 0.0.0.0.
  Result<std::string> GetDefaultInterfaceName();

  // Starts the forwarder on a new adapter and routes all IPv4 traffic into
  // it; the exclude lists are installed in the background. On failure the
  // caller's Teardown removes what was made. "off" is sent here only when
  // the default interface cannot be found. `onFailure` is called once, from
  // the forwarder's thread, if the adapter later stops carrying packets.
  Result<std::string> SetupSocketTun(const Context& ctx, int port, Chan<std::string>& state,
                                     const std::string& serverIPv4, bool localDNSIsRunning,
                                     const std::vector<std::string>& excludeIPv4,
                                     const std::vector<std::string>& excludeIPv6,
                                     std::function<void(const Error&)> onFailure = {});

  // The adapter's address, DNS server and routes, one command at a time,
  // stopping at the first failure or when ctx ends.
  Result<void> setupSocksTunInterface(const Context& ctx, const std::string& interfaceName,
                                      const std::string& serverIPv4, bool localDNSIsRunning,
                                      const std::vector<std::string>& excludeIPv4,
                                      const std::vector<std::string>& excludeIPv6);

  // Stops the forwarder (the adapter goes with its address and routes), then
  // removes the server's host route and the published exclude routes.
  void Teardown(const std::string& serverIPv4, const std::vector<std::string>& excludeIPv4,
                const std::vector<std::string>& excludeIPv6);

  ForwarderSettings settings() const;
  ForwarderStats stats() const;

private:
  SocksTunPlatform p_;
  std::shared_ptr<awg::Routes> routes_;
  ForwarderLimits limits_;
  mutable std::mutex mu_;
  ForwarderSettings settings_;
  std::unique_ptr<Forwarder> forwarder_;
  std::thread excludes_;
};

}  // namespace velmora::vpnmanager
