#pragma once
// The interface watcher: once the tunnel's adapter has an IPv4 or IPv6
// instance, it gives that family its addresses, routes, metric, MTU and DNS,
// and starts the default-route monitor that keeps the device's sockets on the
// best physical interface (and the adapter's MTU below that interface's).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/ip_helper.h"
#include "platform/tunnel_device.h"
#include "vpnmanager/awg/config.h"

namespace velmora::awg {

using platform::ChangeRegistration;
using platform::Luid;

using Registrations = std::vector<std::unique_ptr<ChangeRegistration>>;

struct interfaceWatcherEvent {
  Luid luid = 0;
  std::uint16_t family = 0;
};

class interfaceWatcher {
public:
  ~interfaceWatcher();

  // Gives the watcher what it needs and handles the events stored so far.
  void Configure(platform::SocketBinder* binder, const Config& conf,
                 std::shared_ptr<platform::TunAdapter> tun);
  // Unregisters everything and removes the adapter's routes, addresses and
  // DNS servers. No callback of the watcher runs after it returns.
  void Destroy();

private:
  friend Result<std::shared_ptr<interfaceWatcher>> watchInterface(std::shared_ptr<platform::IpHelper> net);
  explicit interfaceWatcher(std::shared_ptr<platform::IpHelper> net) : net_(std::move(net)) {}
  void onInterfaceChange(std::uint16_t family, Luid luid, platform::NotificationType type);
  void setup(std::uint16_t family);

  std::shared_ptr<platform::IpHelper> net_;
  platform::SocketBinder* binder = nullptr;
  std::optional<Config> conf;
  std::shared_ptr<platform::TunAdapter> tun;
  std::mutex setupMutex;
  std::unique_ptr<ChangeRegistration> interfaceChangeCallback;
  Registrations changeCallbacks4, changeCallbacks6;
  std::vector<interfaceWatcherEvent> storedEvents;
};

// Creates the watcher and registers its interface-change callback.
Result<std::shared_ptr<interfaceWatcher>> watchInterface(std::shared_ptr<platform::IpHelper> net);

Result<void> configureInterface(platform::IpHelper& net, std::uint16_t family, const Config& conf,
                                platform::TunAdapter& tun);
void cleanupAddressesOnDisconnectedInterfaces(platform::IpHelper& net, std::uint16_t family,
                                              const std::vector<IPPrefix>& addresses);

// Starts the monitor of one family: binds the sockets now and again after
// every burst of default-route or interface changes. The registrations come
// route callback first; dropping them stops the monitor for good.
Result<Registrations> monitorDefaultRoutes(std::shared_ptr<platform::IpHelper> net, std::uint16_t family,
                                           platform::SocketBinder* binder, bool autoMTU,
                                           bool blackholeWhenLoop, std::shared_ptr<platform::TunAdapter> tun);

Result<void> bindSocketRoute(platform::IpHelper& net, std::uint16_t family, platform::SocketBinder& binder,
                             Luid ourLUID, Luid& lastLUID, std::uint32_t& lastIndex, bool blackholeWhenLoop);

// Whether the peers' allowed networks cover the whole family (/0, or both
// /1 halves).
bool hasDefaultRoute(std::uint16_t family, const std::vector<PeerSection>& peers);

}  // namespace velmora::awg
