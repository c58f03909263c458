/*
 * Wraps rtnetlink through libnl for the platform layer. It converts families, protocols and
 * metrics between Windows-style values and kernel values, and maps libnl and errno failures onto
 * NetStatus codes. It dumps, adds and deletes routes, and changes or looks up links. Every
 * operation opens its own NETLINK_ROUTE socket through openRoute, and the NlSock handle closes it
 * on return. Route objects handed to forEachRoute's callback live only until that function
 * returns.
 */
#include "platform/linux/netlink.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace velmora::platform::linuxos {

void NlSockDeleter::operator()(nl_sock* s) const {
  nl_socket_free(s);
}

void NlAddrDeleter::operator()(nl_addr* a) const {
  nl_addr_put(a);
}

Result<NlSock> openRoute() {
  NlSock s(nl_socket_alloc());
  if (!s) return fail("netlink: out of memory");
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) {
    return fail(sformat("netlink: connect: %s", nl_geterror(err)));
  }
  return s;
}

// nl_addr_build can fail and give a null handle; the prefix length is set only on a real one.
NlAddr toNlAddr(const IPAddress& a, int prefixLength) {
  NlAddr out(nl_addr_build(linuxFamily(a.family), a.bytes.data(), a.size()));
  if (out) nl_addr_set_prefixlen(out.get(), prefixLength);
  return out;
}

// A null address or an unknown family gives a default IPAddress. The bytes are copied only when
// the length matches the family, such as 4 bytes for AF_INET.
IPAddress fromNlAddr(const nl_addr* a) {
  IPAddress out;
  if (!a) return out;
  out.family = windowsFamily(nl_addr_get_family(a));
  const auto len = nl_addr_get_len(a);
  if (out.valid() && len == out.size()) std::memcpy(out.bytes.data(), nl_addr_get_binary_addr(a), len);
  return out;
}

int linuxFamily(std::uint16_t family) {
  return family == kAfInet ? AF_INET : family == kAfInet6 ? AF_INET6 : AF_UNSPEC;
}

std::uint16_t windowsFamily(int family) {
  return family == AF_INET ? kAfInet : family == AF_INET6 ? kAfInet6 : kAfUnspec;
}

// Swaps two values and passes every other one through truncated to 8 bits. For example,
// kProtoNetMgmt (3) becomes 86, and 86 becomes RTPROT_BOOT (3). windowsProtocol undoes this
// exactly.
std::uint8_t linuxProtocol(std::uint32_t windowsProtocol) {
  if (windowsProtocol == kProtoNetMgmt) return kOurRouteProtocol;
  if (windowsProtocol == kOurRouteProtocol) return RTPROT_BOOT;
  return static_cast<std::uint8_t>(windowsProtocol);
}

std::uint32_t windowsProtocol(std::uint8_t linuxProtocol) {
  if (linuxProtocol == kOurRouteProtocol) return kProtoNetMgmt;
  if (linuxProtocol == RTPROT_BOOT) return kOurRouteProtocol;
  return linuxProtocol;
}

// For IPv6, metric 0 becomes priority 1 and 1024 becomes 1025. 0xFFFFFFFF is left as it is,
// because adding one would wrap it to 0. IPv4 values pass unchanged.
std::uint32_t linuxPriority(std::uint16_t family, std::uint32_t metric) {
  return family == kAfInet6 && metric != 0xFFFFFFFF ? metric + 1 : metric;
}

// The inverse of linuxPriority. IPv6 priority 1 gives metric 0, and priority 0 stays 0 rather than
// underflowing.
std::uint32_t windowsMetric(std::uint16_t family, std::uint32_t priority) {
  return family == kAfInet6 && priority > 0 ? priority - 1 : priority;
}

// libnl reports failures as negative NLE_* values, so the value is negated before the switch. Any
// code not listed becomes kErrorGenFailure, still carrying libnl's message.
NetStatus nlStatus(int nlError) {
  if (nlError >= 0) return {};
  const int e = -nlError;
  std::uint32_t code = kErrorGenFailure;
  switch (e) {
    case NLE_EXIST:
      code = kErrorObjectAlreadyExists;
      break;
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
    case NLE_NOADDR:
      code = kErrorNotFound;
      break;
    case NLE_INVAL:
    case NLE_RANGE:
      code = kErrorInvalidParameter;
      break;
    case NLE_PERM:
    case NLE_NOACCESS:
      code = kErrorAccessDenied;
      break;
    case NLE_OPNOTSUPP:
    case NLE_AF_NOSUPPORT:
      code = kErrorNotSupported;
      break;
    default:
      break;
  }
  return {code, nl_geterror(nlError)};
}

// The errno counterpart of nlStatus. Its input is positive, 0 means success, and unlisted values
// become kErrorGenFailure.
NetStatus errnoStatus(int err) {
  if (err == 0) return {};
  std::uint32_t code = kErrorGenFailure;
  if (err == EEXIST)
    code = kErrorObjectAlreadyExists;
  else if (err == ENOENT || err == ESRCH || err == ENODEV)
    code = kErrorNotFound;
  else if (err == EINVAL)
    code = kErrorInvalidParameter;
  else if (err == EPERM || err == EACCES)
    code = kErrorAccessDenied;
  else if (err == EOPNOTSUPP)
    code = kErrorNotSupported;
  return {code, std::strerror(err)};
}

NetStatus forEachRoute(std::uint16_t family, std::uint32_t table,
                       const std::function<bool(rtnl_route*)>& fn) {
  // One object per route message, never the route cache: the cache keys
  // routes without their interface, so two default routes of one priority
  // on two interfaces would merge into one, and deleting "ours" could take
  // the other interface's route with it.
  std::vector<rtnl_route*> routes;
  // Releases the references taken in the parse callback. It runs before each attempt, on failure
  // and at the end, so no route object outlives this function.
  auto drop = [&routes] {
    for (auto* r : routes) rtnl_route_put(r);
    routes.clear();
  };
  int err = 0;
  // At most five dumps. A dump cut short by route changes (NLE_DUMP_INTR) is thrown away and
  // retried on a fresh socket. If the fifth is also interrupted, that error is returned.
  for (int attempt = 0; attempt < 5; ++attempt) {
    drop();
    auto sk = openRoute();
    if (!sk) return {kErrorGenFailure, sk.error().message()};
    rtmsg rt{};
    rt.rtm_family = static_cast<unsigned char>(linuxFamily(family));
    // Each valid reply message is parsed into route objects. A reference is taken on each object
    // so that it stays alive in the vector after parsing returns.
    nl_socket_modify_cb(
        sk->get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg* msg, void* arg) -> int {
          nl_msg_parse(
              msg,
              [](nl_object* o, void* a) {
                nl_object_get(o);
                static_cast<std::vector<rtnl_route*>*>(a)->push_back(reinterpret_cast<rtnl_route*>(o));
              },
              arg);
          return NL_OK;
        },
        &routes);
    // The rtmsg carries only the family, so the kernel filters by family. The table is filtered
    // below.
    err = nl_send_simple(sk->get(), RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    if (err >= 0) err = nl_recvmsgs_default(sk->get());
    if (err != -NLE_DUMP_INTR) break;  // changed while dumped: again
  }
  if (err < 0) {
    drop();
    return nlStatus(err);
  }
  // Table 0 means the main table; other tables, such as kBindTable, must be named.
  const std::uint32_t want = table ? table : RT_TABLE_MAIN;
  for (auto* r : routes) {
    if (rtnl_route_get_table(r) != want) continue;
    // fn returning false stops the walk. drop then releases every route, so fn must not keep the
    // pointers.
    if (!fn(r)) break;
  }
  drop();
  return {};
}

NetStatus deleteRoute(rtnl_route* route) {
  auto sk = openRoute();
  if (!sk) return {kErrorGenFailure, sk.error().message()};
  return nlStatus(rtnl_route_delete(sk->get(), route, 0));
}

NetStatus addRoute(const RouteSpec& spec, bool exclusive) {
  auto sk = openRoute();
  if (!sk) return {kErrorGenFailure, sk.error().message()};
  const std::uint16_t family = spec.destination.addr.family;
  rtnl_route* r = rtnl_route_alloc();
  rtnl_route_set_family(r, static_cast<std::uint8_t>(linuxFamily(family)));
  rtnl_route_set_table(r, spec.table ? spec.table : RT_TABLE_MAIN);
  // A null dst from a failed toNlAddr reaches libnl unchecked.
  auto dst = toNlAddr(spec.destination.addr, spec.destination.bits);
  rtnl_route_set_dst(r, dst.get());
  rtnl_route_set_priority(r, spec.priority);
  rtnl_route_set_protocol(r, spec.protocol);
  if (spec.blackhole) {
    rtnl_route_set_type(r, RTN_BLACKHOLE);
    rtnl_route_set_scope(r, RT_SCOPE_UNIVERSE);
  } else {
    rtnl_route_set_type(r, RTN_UNICAST);
    auto* nh = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(nh, spec.ifindex);
    // A missing or all-zero next hop makes the route on-link: there is no gateway and the scope is
    // link. Otherwise the gateway gets a full-length prefix, 32 or 128 bits.
    const bool onLink = !spec.nextHop.valid() || spec.nextHop.isUnspecified();
    if (!onLink) {
      auto gw = toNlAddr(spec.nextHop, static_cast<int>(spec.nextHop.size() * 8));
      rtnl_route_nh_set_gateway(nh, gw.get());
    }
    rtnl_route_set_scope(r, onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    rtnl_route_add_nexthop(r, nh);
  }
  const int err = rtnl_route_add(sk->get(), r, exclusive ? NLM_F_EXCL : 0);
  // Our reference is released whether or not the add succeeded.
  rtnl_route_put(r);
  return nlStatus(err);
}

namespace {

// The link's current state is fetched by index, and the setter fills an empty link object. Only
// the fields the setter touches are sent as the change.
NetStatus changeLink(int ifindex, const std::function<void(rtnl_link*)>& set) {
  auto sk = openRoute();
  if (!sk) return {kErrorGenFailure, sk.error().message()};
  rtnl_link* orig = nullptr;
  if (int err = rtnl_link_get_kernel(sk->get(), ifindex, nullptr, &orig); err < 0) return nlStatus(err);
  rtnl_link* change = rtnl_link_alloc();
  set(change);
  const int err = rtnl_link_change(sk->get(), orig, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(orig);
  return nlStatus(err);
}

}  // namespace

NetStatus setLinkMtu(int ifindex, std::uint32_t mtu) {
  return changeLink(ifindex, [&](rtnl_link* l) { rtnl_link_set_mtu(l, mtu); });
}

NetStatus setLinkUp(int ifindex) {
  // Only the IFF_UP bit is asked for, leaving the link's other flags as they are.
  return changeLink(ifindex, [](rtnl_link* l) { rtnl_link_set_flags(l, IFF_UP); });
}

// Looking up by name passes index 0. A socket failure and an absent link both return 0, which
// callers cannot tell apart.
int linkIndex(const std::string& name) {
  auto sk = openRoute();
  if (!sk) return 0;
  rtnl_link* link = nullptr;
  if (rtnl_link_get_kernel(sk->get(), 0, name.c_str(), &link) < 0) return 0;
  const int index = rtnl_link_get_ifindex(link);
  rtnl_link_put(link);
  return index;
}

}  // namespace velmora::platform::linuxos

namespace velmora::platform::linuxos {

// An index of 0 or below returns empty without a query. A link with no name also gives an empty
// string.
std::string linkName(int index) {
  auto sk = openRoute();
  if (!sk || index <= 0) return {};
  rtnl_link* link = nullptr;
  if (rtnl_link_get_kernel(sk->get(), index, nullptr, &link) < 0) return {};
  std::string name = rtnl_link_get_name(link) ? rtnl_link_get_name(link) : "";
  rtnl_link_put(link);
  return name;
}

}  // namespace velmora::platform::linuxos
