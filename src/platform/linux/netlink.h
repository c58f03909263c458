#pragma once
// rtnetlink through libnl-route-3, in the shapes the IP Helper binding needs:
// owned handles, address and family conversion, libnl errors as Windows
// result codes, and the route and link operations both the IP Helper binding
// and the WireGuard socket binder use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ip_helper.h"

struct nl_sock;
struct nl_addr;
struct nl_cache;
struct rtnl_route;

namespace velmora::platform::linuxos {

// The routing protocol number our routes carry, so that leftovers of a killed
// service are recognisable. Windows' MIB_IPPROTO_NETMGMT (3) maps onto it and
// the kernel's RTPROT_BOOT (3) onto the Windows number 86, a bijection, so a
// row read from the table and written back keeps its protocol.
inline constexpr std::uint8_t kOurRouteProtocol = 86;
// The table and firewall mark of the device's socket binding.
inline constexpr std::uint32_t kBindTable = 0x564c4d;
inline constexpr std::uint32_t kBindMark = 0x564c4d;
inline constexpr std::uint32_t kBindRulePriority = 5210;

struct NlSockDeleter {
  void operator()(nl_sock* s) const;
};
using NlSock = std::unique_ptr<nl_sock, NlSockDeleter>;
// A connected NETLINK_ROUTE socket, or an error.
Result<NlSock> openRoute();

struct NlAddrDeleter {
  void operator()(nl_addr* a) const;
};
using NlAddr = std::unique_ptr<nl_addr, NlAddrDeleter>;
NlAddr toNlAddr(const IPAddress& a, int prefixLength);
IPAddress fromNlAddr(const nl_addr* a);

int linuxFamily(std::uint16_t family);  // AF_UNSPEC, AF_INET, AF_INET6
std::uint16_t windowsFamily(int family);
std::uint8_t linuxProtocol(std::uint32_t windowsProtocol);
std::uint32_t windowsProtocol(std::uint8_t linuxProtocol);
// IPv6 routes never have priority 0 on Linux (0 means 1024), so Windows
// metrics are shifted by one there.
std::uint32_t linuxPriority(std::uint16_t family, std::uint32_t metric);
std::uint32_t windowsMetric(std::uint16_t family, std::uint32_t priority);

// A libnl result (0 or -NLE_*) in Windows terms.
NetStatus nlStatus(int nlError);
NetStatus errnoStatus(int err);

// Every route of `table` (0: the main table) of a family; return false from
// `fn` to stop.
NetStatus forEachRoute(std::uint16_t family, std::uint32_t table, const std::function<bool(rtnl_route*)>& fn);
NetStatus deleteRoute(rtnl_route* route);
// Adds a unicast (or blackhole) route; `exclusive` fails when the kernel
// already has the destination at that priority.
struct RouteSpec {
  IPPrefix destination;
  IPAddress nextHop;  // unspecified: on-link
  int ifindex = 0;
  std::uint32_t priority = 0;
  std::uint8_t protocol = kOurRouteProtocol;
  std::uint32_t table = 0;  // 0: main
  bool blackhole = false;
};
NetStatus addRoute(const RouteSpec& spec, bool exclusive);

NetStatus setLinkMtu(int ifindex, std::uint32_t mtu);
NetStatus setLinkUp(int ifindex);
// The index of a link by name in this network namespace; 0 when absent.
int linkIndex(const std::string& name);
// The name of a link by index; empty when absent.
std::string linkName(int index);

}  // namespace velmora::platform::linuxos
