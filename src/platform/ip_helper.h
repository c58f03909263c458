#pragma once
// The machine's IP configuration as the tunnel layer sees it: the forwarding
// table, interface rows, change notifications, and the addresses, routes and
// DNS servers of one interface. The shapes and result codes are those of the
// Windows IP Helper functions of the same names; the Linux binding maps
// rtnetlink onto them (an interface's LUID is its index there).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/net_types.h"

namespace velmora::platform {

using Luid = std::uint64_t;

// MIB_NOTIFICATION_TYPE.
enum class NotificationType : std::uint8_t {
  Parameter = 0,
  AddInstance = 1,
  DeleteInstance = 2,
  Initial = 3,
};

// MIB_IPPROTO_NETMGMT: routes made by management programs (ours).
inline constexpr std::uint32_t kProtoNetMgmt = 3;

// The route metric of the host route to a tunnel's server. On Windows an
// administrator's "route add" rows carry the same protocol as ours, so the
// metric is what tells our host routes apart there.
inline constexpr std::uint32_t kHostRouteMetric = 5;

// MIB_IPFORWARD_ROW2. DestinationPrefix.addr.family is the destination family,
// NextHop.family the next hop's.
struct RouteRow {
  Luid InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  IPPrefix DestinationPrefix;
  IPAddress NextHop;
  std::uint8_t SitePrefixLength = 0;
  std::uint32_t ValidLifetime = 0;
  std::uint32_t PreferredLifetime = 0;
  std::uint32_t Metric = 0;
  std::uint32_t Protocol = 0;
  bool Loopback = false;
  bool AutoconfigureAddress = false;
  bool Publish = false;
  bool Immortal = false;
  std::uint32_t Age = 0;
  std::uint32_t Origin = 0;
};

// The parts of MIB_IF_ROW2 the tunnel reads. Looked up by InterfaceLuid, or
// by InterfaceIndex when the LUID is 0.
struct InterfaceRow {
  Luid InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  std::string Alias;  // the friendly name
  std::uint32_t Mtu = 0;
  bool OperUp = false;
};

// NL_ROUTER_DISCOVERY_BEHAVIOR.
enum class RouterDiscovery : std::int32_t { Disabled = 0, Enabled = 1, Dhcp = 2, Unchanged = -1 };

// The parts of MIB_IPINTERFACE_ROW the tunnel reads and writes. Looked up by
// Family and InterfaceLuid.
struct IpInterfaceRow {
  std::uint16_t Family = kAfUnspec;
  Luid InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  bool UseAutomaticMetric = true;
  std::uint32_t Metric = 0;
  std::uint32_t NlMtu = 0;
  RouterDiscovery RouterDiscoveryBehavior = RouterDiscovery::Enabled;
  std::uint32_t DadTransmits = 1;
  bool Connected = false;
};

// One adapter of GetAdaptersAddresses.
struct AdapterAddresses {
  Luid luid = 0;
  std::uint32_t index = 0;
  std::string friendlyName;
  bool operUp = false;
  std::vector<IPPrefix> unicast;  // address with its on-link prefix length
};

// A route of one interface: destination, next hop, metric.
struct RouteData {
  IPPrefix destination;
  IPAddress nextHop;
  std::uint32_t metric = 0;

  auto operator<=>(const RouteData&) const = default;
};

// A change-notification registration. Destroying it unregisters; once the
// destructor returns no callback of it runs any more (a running one is waited
// for, unless it is the current thread's own).
class ChangeRegistration {
public:
  virtual ~ChangeRegistration() = default;
};

using InterfaceChangeCallback = std::function<void(std::uint16_t family, Luid luid, NotificationType type)>;
using RouteChangeCallback = std::function<void(const RouteRow& row, NotificationType type)>;

class IpHelper {
public:
  virtual ~IpHelper() = default;

  // The forwarding table of a family (kAfUnspec: both), in table order.
  virtual NetStatus GetIpForwardTable2(std::uint16_t family, std::vector<RouteRow>& table) = 0;
  // Lifetimes infinite; Loopback, AutoconfigureAddress, Publish, Immortal
  // true; SitePrefixLength, Metric and Protocol illegal; the rest zero.
  virtual void InitializeIpForwardEntry(RouteRow& row);
  // 5010 when the route already exists.
  virtual NetStatus CreateIpForwardEntry2(const RouteRow& row) = 0;
  // 1168 when there is no such route.
  virtual NetStatus DeleteIpForwardEntry2(const RouteRow& row) = 0;
  // The index of the interface that would carry traffic to `destination`.
  virtual NetStatus GetBestInterface(const IPAddress& destination, std::uint32_t& index) = 0;

  virtual NetStatus GetIfEntry2(InterfaceRow& row) = 0;
  virtual NetStatus GetIpInterfaceEntry(IpInterfaceRow& row) = 0;
  virtual NetStatus SetIpInterfaceEntry(const IpInterfaceRow& row) = 0;
  virtual Result<std::vector<AdapterAddresses>> GetAdaptersAddresses(std::uint16_t family) = 0;

  // Callbacks run on the binding's own threads.
  virtual Result<std::unique_ptr<ChangeRegistration>> NotifyIpInterfaceChange(std::uint16_t family,
                                                                              InterfaceChangeCallback cb) = 0;
  virtual Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange2(std::uint16_t family,
                                                                         RouteChangeCallback cb) = 0;

  // The unicast addresses of one interface and family, replaced as a whole.
  // 5010 when one of them is held by another interface.
  virtual NetStatus SetIPAddresses(Luid luid, std::uint16_t family,
                                   const std::vector<IPPrefix>& addresses) = 0;
  virtual NetStatus FlushIPAddresses(Luid luid, std::uint16_t family) = 0;
  virtual NetStatus DeleteIPAddress(Luid luid, const IPPrefix& address) = 0;
  // The routes of one interface and family, replaced as a whole.
  virtual NetStatus SetRoutes(Luid luid, std::uint16_t family, const std::vector<RouteData>& routes) = 0;
  virtual NetStatus FlushRoutes(Luid luid, std::uint16_t family) = 0;
  // The DNS servers of `family` among `servers` and the search domains.
  virtual NetStatus SetDNS(Luid luid, std::uint16_t family, const std::vector<IPAddress>& servers,
                           const std::vector<std::string>& domains) = 0;
  virtual NetStatus FlushDNS(Luid luid, std::uint16_t family) = 0;

  // Deletes every route to the single host `destination` that this program
  // made (our protocol; on Linux our route protocol number), never one of
  // the administrator's or the system's ("route delete").
  virtual Result<void> RouteDelete(const std::string& destination) = 0;

  // Removes what a previous service process left behind when it ended
  // without its teardown (killed): routes, rules and sockets the binding can
  // recognise as its own. Bindings that can recognise nothing do nothing.
  virtual void CleanupStale() {}
};

// The host's address lookup for endpoint names; IPv4 answers first.
class NameResolver {
public:
  virtual ~NameResolver() = default;
  virtual Result<std::vector<IPAddress>> lookup(const std::string& host) = 0;
};

}  // namespace velmora::platform
