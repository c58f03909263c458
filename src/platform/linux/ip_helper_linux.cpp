// IP Helper on Linux: the main routing table through rtnetlink, an
// interface's LUID is its index, per-family interface settings through
// /proc/sys, DNS through systemd-resolved, notifications from rtnetlink
// multicast groups on a thread per registration.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/errno_error.h"
#include "platform/linux/netlink.h"
#include "platform/linux/resolved_bus.h"
#include "platform/linux/tunnel_linux.h"

namespace velmora::platform::linuxos {

namespace {

// Returns the first line of a /proc/sys file without its line feed, or nullopt when the file
// cannot be opened or is empty.
std::optional<std::string> readSysctl(const std::string& path) {
  std::ifstream in(path);
  std::string v;
  if (!in || !std::getline(in, v)) return std::nullopt;
  return v;
}

// Parses the leading decimal digits: "1500" gives 1500 and "1280\t" gives 1280, while an absent
// value, "abc" or a value beyond 32 bits gives otherwise.
std::uint32_t toU32(const std::optional<std::string>& s, std::uint32_t otherwise) {
  std::uint32_t v = 0;
  if (!s) return otherwise;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  return ec == std::errc() ? v : otherwise;
}

NetStatus writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  // A failed open may leave errno at 0, which is then reported as ENOENT.
  if (!out) return errnoStatus(errno ? errno : ENOENT);
  out << value << "\n";
  out.flush();
  // Flushing here makes a refused value show as EIO instead of going unnoticed when the stream
  // closes.
  if (!out) return errnoStatus(EIO);
  return {};
}

std::string ipv6Conf(const std::string& ifname, const char* key) {
  // Example: ("wg0", "mtu") gives "/proc/sys/net/ipv6/conf/wg0/mtu".
  return "/proc/sys/net/ipv6/conf/" + ifname + "/" + key;
}

std::vector<RouteRow> rowsOf(rtnl_route* r) {
  std::vector<RouteRow> rows;
  // Only unicast routes that are not cloned become rows; other route types, and families outside
  // IPv4 and IPv6, give none.
  if (rtnl_route_get_type(r) != RTN_UNICAST || (rtnl_route_get_flags(r) & RTM_F_CLONED)) return rows;
  const std::uint16_t family = windowsFamily(rtnl_route_get_family(r));
  if (family == kAfUnspec) return rows;
  RouteRow base;
  base.ValidLifetime = base.PreferredLifetime = 0xFFFFFFFF;
  auto* dst = rtnl_route_get_dst(r);
  // A route without a destination is a default route: the family's unspecified address with prefix
  // length 0.
  base.DestinationPrefix.addr = dst ? fromNlAddr(dst) : IPAddress::unspecified(family);
  if (!base.DestinationPrefix.addr.valid()) base.DestinationPrefix.addr = IPAddress::unspecified(family);
  base.DestinationPrefix.bits = static_cast<std::uint8_t>(dst ? nl_addr_get_prefixlen(dst) : 0);
  base.Metric = windowsMetric(family, rtnl_route_get_priority(r));
  base.Protocol = windowsProtocol(rtnl_route_get_protocol(r));
  // One row per next hop, each copying the shared fields of base; a route without next hops yields
  // no rows.
  for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
    auto* nh = rtnl_route_nexthop_n(r, i);
    RouteRow row = base;
    // The interface index doubles as its LUID, here and throughout.
    row.InterfaceLuid = static_cast<Luid>(rtnl_route_nh_get_ifindex(nh));
    row.InterfaceIndex = static_cast<std::uint32_t>(rtnl_route_nh_get_ifindex(nh));
    auto* gw = rtnl_route_nh_get_gateway(nh);
    row.NextHop = gw ? fromNlAddr(gw) : IPAddress::unspecified(family);
    if (!row.NextHop.valid()) row.NextHop = IPAddress::unspecified(family);
    rows.push_back(row);
  }
  return rows;
}

struct LinkInfo {
  int index = 0;
  std::string name;
  std::uint32_t mtu = 0;
  unsigned flags = 0;
};

std::optional<LinkInfo> getLink(int index) {
  auto sk = openRoute();
  // Each call opens a fresh route socket; an index of 0 or below never names a link.
  if (!sk || index <= 0) return std::nullopt;
  rtnl_link* l = nullptr;
  if (rtnl_link_get_kernel(sk->get(), index, nullptr, &l) < 0) return std::nullopt;
  LinkInfo info{index, rtnl_link_get_name(l) ? rtnl_link_get_name(l) : "", rtnl_link_get_mtu(l),
                rtnl_link_get_flags(l)};
  // Drops the reference that rtnl_link_get_kernel handed over, after the fields have been copied.
  rtnl_link_put(l);
  return info;
}

bool operUp(unsigned flags) {
  // Up means administratively up and running; either flag alone is not enough.
  return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

// One rtnetlink subscription with its own thread. The state is shared with
// the thread, so a registration dropped from its own callback stays safe.
class Subscription final : public ChangeRegistration {
public:
  using Handler = std::function<void(nlmsghdr*)>;

  // Builds the socket and wake pipe but starts no thread; run() starts it, so the caller can act
  // between the two while messages wait on the socket.
  static Result<std::unique_ptr<Subscription>> start(const std::vector<int>& groups, Handler handler) {
    auto st = std::make_shared<State>();
    st->handler = std::move(handler);
    st->sk.reset(nl_socket_alloc());
    if (!st->sk) return fail("netlink: out of memory");
    // Notifications are not replies to requests, so sequence checks would reject them.
    nl_socket_disable_seq_check(st->sk.get());
    // The callback gets the raw State pointer; it stays valid because the thread holds its own
    // shared_ptr to State.
    nl_socket_modify_cb(st->sk.get(), NL_CB_VALID, NL_CB_CUSTOM, &State::onValid, st.get());
    if (int err = nl_connect(st->sk.get(), NETLINK_ROUTE); err < 0) {
      return fail(sformat("netlink: connect: %s", nl_geterror(err)));
    }
    for (int g : groups) {
      if (int err = nl_socket_add_membership(st->sk.get(), g); err < 0) {
        return fail(sformat("netlink: subscribe: %s", nl_geterror(err)));
      }
    }
    // Non-blocking lets nl_recvmsgs_default return once the socket is drained, so the thread goes
    // back to poll and can see the wake pipe.
    nl_socket_set_nonblocking(st->sk.get());
    if (::pipe2(st->wake, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
    return std::unique_ptr<Subscription>(new Subscription(std::move(st)));
  }

  // Starts delivering; messages that arrived since start() come first.
  void run() {
    // The lambda copies state_, so State with its socket and pipe lives until the thread returns,
    // even after the Subscription is destroyed.
    thread_ = std::thread([st = state_] {
      pollfd fds[2] = {{nl_socket_get_fd(st->sk.get()), POLLIN, 0}, {st->wake[0], POLLIN, 0}};
      while (!st->stop) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // A byte on the wake pipe or the stop flag ends the thread, as does a poll error other
        // than EINTR.
        if (fds[1].revents || st->stop) return;
        // Overruns (ENOBUFS) lose events; the next ones still come.
        nl_recvmsgs_default(st->sk.get());
      }
    });
  }

  ~Subscription() override {
    state_->stop = true;
    char b = 1;
    [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
    // When a registration is dropped from its own callback, the destructor runs on the thread
    // itself, which cannot join itself; the thread is detached and returns at its next stop check.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  struct State {
    NlSock sk;
    int wake[2] = {-1, -1};
    Handler handler;
    std::atomic<bool> stop{false};
    ~State() {
      for (int f : wake) {
        if (f >= 0) ::close(f);
      }
    }
    static int onValid(nl_msg* msg, void* arg) {
      auto* self = static_cast<State*>(arg);
      // Messages still queued when stop is set are skipped rather than delivered.
      if (!self->stop) self->handler(nlmsg_hdr(msg));
      return NL_OK;
    }
  };

  explicit Subscription(std::shared_ptr<State> st) : state_(std::move(st)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

class LinuxIpHelper final : public IpHelper {
public:
  NetStatus GetIpForwardTable2(std::uint16_t family, std::vector<RouteRow>& table) override {
    table.clear();
    // The table is emptied first, then gets one row per next hop of each route the walk visits.
    return forEachRoute(family, 0, [&](rtnl_route* r) {
      for (auto& row : rowsOf(r)) table.push_back(row);
      return true;
    });
  }

  NetStatus CreateIpForwardEntry2(const RouteRow& row) override {
    RouteSpec spec;
    spec.destination = row.DestinationPrefix;
    spec.nextHop = row.NextHop;
    spec.ifindex = static_cast<int>(row.InterfaceLuid);
    spec.priority = linuxPriority(row.DestinationPrefix.addr.family, row.Metric);
    spec.protocol = linuxProtocol(row.Protocol);
    return addRoute(spec, true);
  }

  NetStatus DeleteIpForwardEntry2(const RouteRow& row) override {
    // Only a row equal in interface, prefix, next hop, metric and protocol is deleted, and only
    // the first one found; without a match the result stays not found.
    NetStatus result{kErrorNotFound, "No such route"};
    forEachRoute(row.DestinationPrefix.addr.family, 0, [&](rtnl_route* r) {
      for (const auto& have : rowsOf(r)) {
        if (have.InterfaceLuid == row.InterfaceLuid && have.DestinationPrefix == row.DestinationPrefix &&
            have.NextHop == row.NextHop && have.Metric == row.Metric && have.Protocol == row.Protocol) {
          result = deleteRoute(r);
          return false;
        }
      }
      return true;
    });
    return result;
  }

  NetStatus GetBestInterface(const IPAddress& destination, std::uint32_t& index) override {
    auto sk = openRoute();
    if (!sk) return {kErrorGenFailure, sk.error().message()};
    // No acknowledgement is asked for; the kernel answers with the route it would use.
    nl_socket_disable_auto_ack(sk->get());
    nl_msg* msg = nlmsg_alloc_simple(RTM_GETROUTE, 0);
    rtmsg rtm{};
    rtm.rtm_family = static_cast<unsigned char>(linuxFamily(destination.family));
    // A full-length prefix (32 or 128 bits) asks for the route to that one address.
    rtm.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO);
    nla_put(msg, RTA_DST, static_cast<int>(destination.size()), destination.bytes.data());
    int err = nl_send_auto(sk->get(), msg);
    nlmsg_free(msg);
    if (err < 0) return nlStatus(err);
    int found = 0;
    // Non-capturing, so it converts to libnl's plain callback; the index goes out through arg, and
    // the first next hop's interface is taken.
    auto onRoute = [](nl_msg* m, void* arg) -> int {
      rtnl_route* r = nullptr;
      if (rtnl_route_parse(nlmsg_hdr(m), &r) >= 0 && r) {
        if (rtnl_route_get_nnexthops(r) > 0) {
          *static_cast<int*>(arg) = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0));
        }
        rtnl_route_put(r);
      }
      return NL_OK;
    };
    nl_socket_modify_cb(sk->get(), NL_CB_VALID, NL_CB_CUSTOM, onRoute, &found);
    if (err = nl_recvmsgs_default(sk->get()); err < 0) return nlStatus(err);
    // When there is no route, or the route has no next hop, found stays 0 and the fixed code 1232
    // is returned.
    if (found <= 0) return {1232, "no route to the destination"};
    index = static_cast<std::uint32_t>(found);
    return {};
  }

  NetStatus GetIfEntry2(InterfaceRow& row) override {
    // The LUID is preferred, and an unset one falls back to the index; both are written back as
    // the same number.
    const int index = static_cast<int>(row.InterfaceLuid ? row.InterfaceLuid : row.InterfaceIndex);
    auto link = getLink(index);
    if (!link) return {kErrorNotFound, "No such interface"};
    row.InterfaceLuid = static_cast<Luid>(index);
    row.InterfaceIndex = static_cast<std::uint32_t>(index);
    row.Alias = link->name;
    row.Mtu = link->mtu;
    row.OperUp = operUp(link->flags);
    return {};
  }

  NetStatus GetIpInterfaceEntry(IpInterfaceRow& row) override {
    auto link = getLink(static_cast<int>(row.InterfaceLuid));
    // Only IPv4 and IPv6 rows exist for a link.
    if (!link || (row.Family != kAfInet && row.Family != kAfInet6))
      return {kErrorNotFound, "No such interface"};
    row.InterfaceIndex = static_cast<std::uint32_t>(link->index);
    row.Connected = operUp(link->flags);
    row.NlMtu = link->mtu;
    if (row.Family == kAfInet6) {
      auto disabled = readSysctl(ipv6Conf(link->name, "disable_ipv6"));
      // A missing disable_ipv6 file is treated the same as "1": no IPv6 on the link.
      if (!disabled || *disabled == "1") return {kErrorNotFound, "IPv6 is not enabled on this interface"};
      // The IPv6 MTU falls back to the link's MTU when its file cannot be read or parsed.
      row.NlMtu = toU32(readSysctl(ipv6Conf(link->name, "mtu")), link->mtu);
      auto ra = readSysctl(ipv6Conf(link->name, "accept_ra"));
      // Only "0" reads as disabled; any other value, or none, reads as enabled.
      row.RouterDiscoveryBehavior = ra && *ra == "0" ? RouterDiscovery::Disabled : RouterDiscovery::Enabled;
      auto dad = readSysctl(ipv6Conf(link->name, "dad_transmits"));
      row.DadTransmits = toU32(dad, 1);
    }
    // Linux has no interface metric: route priorities alone decide. The
    // values are kept so they read back as written.
    std::lock_guard lk(mu_);
    auto it = metrics_.find({row.InterfaceLuid, row.Family});
    // A pair that was never set reads back as automatic with metric 0.
    row.UseAutomaticMetric = it == metrics_.end() || it->second.first;
    row.Metric = it == metrics_.end() ? 0 : it->second.second;
    return {};
  }

  NetStatus SetIpInterfaceEntry(const IpInterfaceRow& row) override {
    auto link = getLink(static_cast<int>(row.InterfaceLuid));
    if (!link) return {kErrorNotFound, "No such interface"};
    if (row.Family == kAfInet) {
      // An NlMtu of 0 leaves the link MTU as it is.
      if (row.NlMtu && row.NlMtu != link->mtu) {
        if (auto st = setLinkMtu(link->index, row.NlMtu); !st.ok()) return st;
      }
    } else if (row.Family == kAfInet6) {
      if (row.NlMtu) {
        if (toU32(readSysctl(ipv6Conf(link->name, "mtu")), 0) != row.NlMtu) {
          // The IPv6 MTU cannot exceed the link's.
          if (row.NlMtu > link->mtu) {
            if (auto st = setLinkMtu(link->index, row.NlMtu); !st.ok()) return st;
          }
          if (auto st = writeSysctl(ipv6Conf(link->name, "mtu"), std::to_string(row.NlMtu)); !st.ok())
            return st;
        }
      }
      if (row.RouterDiscoveryBehavior != RouterDiscovery::Unchanged) {
        const char* v = row.RouterDiscoveryBehavior == RouterDiscovery::Disabled ? "0" : "1";
        if (auto st = writeSysctl(ipv6Conf(link->name, "accept_ra"), v); !st.ok()) return st;
      }
      // dad_transmits is written on every call, even when it is unchanged.
      if (auto st = writeSysctl(ipv6Conf(link->name, "dad_transmits"), std::to_string(row.DadTransmits));
          !st.ok()) {
        return st;
      }
    } else {
      return {kErrorInvalidParameter, "unknown address family"};
    }
    std::lock_guard lk(mu_);
    // The metric is stored only after every setting succeeded; an unknown family returns earlier
    // and stores nothing.
    metrics_[{row.InterfaceLuid, row.Family}] = {row.UseAutomaticMetric, row.Metric};
    return {};
  }

  Result<std::vector<AdapterAddresses>> GetAdaptersAddresses(std::uint16_t family) override {
    auto sk = openRoute();
    if (!sk) return fail(sk.error());
    // Both caches are freed on each path below.
    nl_cache* links = nullptr;
    nl_cache* addrs = nullptr;
    if (int err = rtnl_link_alloc_cache(sk->get(), AF_UNSPEC, &links); err < 0) {
      return fail(sformat("netlink: links: %s", nl_geterror(err)));
    }
    if (int err = rtnl_addr_alloc_cache(sk->get(), &addrs); err < 0) {
      nl_cache_free(links);
      return fail(sformat("netlink: addresses: %s", nl_geterror(err)));
    }
    std::vector<AdapterAddresses> out;
    // Every link gets an entry, even one without addresses; addresses are matched to a link by
    // index, in a full pass over the address cache for each link.
    for (auto* o = nl_cache_get_first(links); o; o = nl_cache_get_next(o)) {
      auto* l = reinterpret_cast<rtnl_link*>(o);
      AdapterAddresses a;
      a.index = static_cast<std::uint32_t>(rtnl_link_get_ifindex(l));
      a.luid = a.index;
      a.friendlyName = rtnl_link_get_name(l) ? rtnl_link_get_name(l) : "";
      a.operUp = operUp(rtnl_link_get_flags(l));
      for (auto* ao = nl_cache_get_first(addrs); ao; ao = nl_cache_get_next(ao)) {
        auto* ad = reinterpret_cast<rtnl_addr*>(ao);
        if (static_cast<std::uint32_t>(rtnl_addr_get_ifindex(ad)) != a.index) continue;
        IPAddress ip = fromNlAddr(rtnl_addr_get_local(ad));
        if (!ip.valid() || (family != kAfUnspec && ip.family != family)) continue;
        a.unicast.push_back({ip, static_cast<std::uint8_t>(rtnl_addr_get_prefixlen(ad))});
      }
      out.push_back(std::move(a));
    }
    nl_cache_free(addrs);
    nl_cache_free(links);
    return out;
  }

  Result<std::unique_ptr<ChangeRegistration>> NotifyIpInterfaceChange(std::uint16_t family,
                                                                      InterfaceChangeCallback cb) override {
    // Links that exist now are known; the first message about any other
    // index is its instances being added.
    auto known = std::make_shared<std::set<int>>();
    // known is shared with the thread: it is filled here before run() and read and changed only on
    // the thread afterwards. Subscribing before taking the snapshot means no link added meanwhile
    // goes unreported; its queued message is handled after run() and counts as a Parameter change
    // if the snapshot already holds the link.
    auto sub = Subscription::start({RTNLGRP_LINK}, [known, family, cb](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return;
      const auto* ifi = static_cast<const ifinfomsg*>(nlmsg_data(h));
      // Only family-neutral link messages count, so each link change is reported once.
      if (ifi->ifi_family != AF_UNSPEC) return;
      NotificationType type = NotificationType::Parameter;
      if (h->nlmsg_type == RTM_DELLINK) {
        known->erase(ifi->ifi_index);
        type = NotificationType::DeleteInstance;
      } else if (known->insert(ifi->ifi_index).second) {
        type = NotificationType::AddInstance;
      }
      // Each change is reported once for each family the caller asked for, so twice for kAfUnspec.
      for (auto f : {kAfInet, kAfInet6}) {
        if (family == kAfUnspec || family == f) cb(f, static_cast<Luid>(ifi->ifi_index), type);
      }
    });
    if (!sub) return fail(sub.error());
    auto sk = openRoute();
    if (!sk) return fail(sk.error());
    nl_cache* links = nullptr;
    if (int err = rtnl_link_alloc_cache(sk->get(), AF_UNSPEC, &links); err < 0) {
      return fail(sformat("netlink: links: %s", nl_geterror(err)));
    }
    for (auto* o = nl_cache_get_first(links); o; o = nl_cache_get_next(o)) {
      known->insert(rtnl_link_get_ifindex(reinterpret_cast<rtnl_link*>(o)));
    }
    nl_cache_free(links);
    (*sub)->run();
    return std::unique_ptr<ChangeRegistration>(std::move(*sub));
  }

  Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange2(std::uint16_t family,
                                                                 RouteChangeCallback cb) override {
    auto sub = Subscription::start({RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}, [family, cb](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return;
      rtnl_route* r = nullptr;
      if (rtnl_route_parse(h, &r) < 0 || !r) return;
      // Only main-table routes are reported.
      if (rtnl_route_get_table(r) == RT_TABLE_MAIN) {
        const auto type =
            h->nlmsg_type == RTM_NEWROUTE ? NotificationType::AddInstance : NotificationType::DeleteInstance;
        for (const auto& row : rowsOf(r)) {
          if (family == kAfUnspec || family == row.DestinationPrefix.addr.family) cb(row, type);
        }
      }
      // The parsed route is released on every path once the parse has succeeded.
      rtnl_route_put(r);
    });
    if (!sub) return fail(sub.error());
    (*sub)->run();
    return std::unique_ptr<ChangeRegistration>(std::move(*sub));
  }

  NetStatus SetIPAddresses(Luid luid, std::uint16_t family, const std::vector<IPPrefix>& addresses) override {
    std::vector<IPPrefix> have;
    // Existing addresses not in the list are removed; those in it are remembered so they are not
    // added again.
    auto st = forEachAddress(luid, family, [&](rtnl_addr* a, const IPPrefix& p) {
      if (std::find(addresses.begin(), addresses.end(), p) == addresses.end()) return removeAddress(a);
      have.push_back(p);
      return NetStatus{};
    });
    // A failed removal stops before any address is added, though the walk still tried the other
    // removals.
    if (!st.ok()) return st;
    for (const auto& p : addresses) {
      // Addresses of another family are skipped; an address listed twice is added twice, and the
      // second add finds it present and counts as success.
      if (p.addr.family != family || std::find(have.begin(), have.end(), p) != have.end()) continue;
      if (auto a = addAddress(luid, p); !a.ok()) return a;
    }
    return {};
  }

  NetStatus FlushIPAddresses(Luid luid, std::uint16_t family) override {
    return forEachAddress(luid, family, [&](rtnl_addr* a, const IPPrefix&) { return removeAddress(a); });
  }

  NetStatus DeleteIPAddress(Luid luid, const IPPrefix& address) override {
    NetStatus result{kErrorNotFound, "No such address"};
    forEachAddress(luid, address.addr.family, [&](rtnl_addr* a, const IPPrefix& p) {
      // The result for the last matching address is returned; with no match the result stays not
      // found.
      if (p == address) result = removeAddress(a);
      return NetStatus{};
    });
    return result;
  }

  NetStatus SetRoutes(Luid luid, std::uint16_t family, const std::vector<RouteData>& routes) override {
    // All of our routes on the interface go first, then the list is added; entries of another
    // family are skipped.
    if (auto st = FlushRoutes(luid, family); !st.ok()) return st;
    for (const auto& d : routes) {
      if (d.destination.addr.family != family) continue;
      RouteSpec spec;
      spec.destination = d.destination;
      spec.nextHop = d.nextHop;
      spec.ifindex = static_cast<int>(luid);
      spec.priority = linuxPriority(family, d.metric);
      // Not exclusive: a route of another interface with the same
      // destination and priority stays, ours goes in front of it.
      auto st = addRoute(spec, false);
      // An identical route that is already present is not an error.
      if (!st.ok() && st.code != kErrorObjectAlreadyExists) return st;
    }
    return {};
  }

  NetStatus FlushRoutes(Luid luid, std::uint16_t family) override {
    std::vector<rtnl_route*> doomed;
    auto st = forEachRoute(family, 0, [&](rtnl_route* r) {
      // Routes the kernel installed itself are left in place.
      if (rtnl_route_get_protocol(r) == RTPROT_KERNEL) return true;
      for (const auto& row : rowsOf(r)) {
        if (row.InterfaceLuid == luid) {
          // Each chosen route takes its own reference, released after its delete below; the
          // deletes wait until the walk is over.
          nl_object_get(reinterpret_cast<nl_object*>(r));
          doomed.push_back(r);
          break;
        }
      }
      return true;
    });
    NetStatus result = st;
    for (auto* r : doomed) {
      // A route that is already gone counts as deleted; the first other error is returned, after
      // every delete has been tried.
      if (auto d = deleteRoute(r); !d.ok() && d.code != kErrorNotFound && result.ok()) result = d;
      rtnl_route_put(r);
    }
    return result;
  }

  NetStatus SetDNS(Luid luid, std::uint16_t family, const std::vector<IPAddress>& servers,
                   const std::vector<std::string>& domains) override {
    std::lock_guard lk(mu_);
    // operator[] creates the entry on first use and keeps it even when the push fails.
    auto& link = dns_[luid];
    auto& mine = family == kAfInet ? link.v4 : link.v6;
    mine.clear();
    for (const auto& s : servers) {
      if (s.family == family) mine.push_back(s);
    }
    // Domains belong to the link, not to a family, so each call replaces them for both families.
    link.domains = domains;
    return pushDNS(luid);
  }

  NetStatus FlushDNS(Luid luid, std::uint16_t family) override {
    std::lock_guard lk(mu_);
    auto it = dns_.find(luid);
    if (it == dns_.end()) return {};
    (family == kAfInet ? it->second.v4 : it->second.v6).clear();
    // The domains are kept while either family still has servers.
    if (it->second.v4.empty() && it->second.v6.empty()) it->second.domains.clear();
    return pushDNS(luid);
  }

  Result<void> RouteDelete(const std::string& destination) override {
    auto host = IPAddress::parse(destination);
    if (!host) return fail(sformat("route delete: bad destination %q", destination));
    std::vector<rtnl_route*> doomed;
    forEachRoute(host->family, 0, [&](rtnl_route* r) {
      // A host route of the administrator's to the same server stays.
      if (rtnl_route_get_protocol(r) != kOurRouteProtocol) return true;
      auto rows = rowsOf(r);
      // Only routes with our protocol whose first row is the host's full prefix (/32 for IPv4,
      // /128 for IPv6) are collected.
      if (!rows.empty() &&
          rows[0].DestinationPrefix == IPPrefix{*host, static_cast<std::uint8_t>(host->size() * 8)}) {
        nl_object_get(reinterpret_cast<nl_object*>(r));
        doomed.push_back(r);
      }
      return true;
    });
    Result<void> result;
    for (auto* r : doomed) {
      // Every match is deleted, and the first failure is the one reported.
      if (auto st = deleteRoute(r); !st.ok() && result)
        result = fail(sformat("route delete %s: %s", destination, st.text));
      rtnl_route_put(r);
    }
    return result;
  }

  void CleanupStale() override {
    std::vector<rtnl_route*> doomed;
    auto collect = [&](rtnl_route* r) {
      nl_object_get(reinterpret_cast<nl_object*>(r));
      doomed.push_back(r);
      return true;
    };
    // Two walks collect the routes: those carrying our protocol, and every route in kBindTable;
    // delete errors are ignored, then the rules pointing at kBindTable are removed.
    forEachRoute(kAfUnspec, 0, [&](rtnl_route* r) {
      return rtnl_route_get_protocol(r) == kOurRouteProtocol ? collect(r) : true;
    });
    forEachRoute(kAfUnspec, kBindTable, collect);
    for (auto* r : doomed) {
      auto rows = rowsOf(r);
      if (!rows.empty()) logging::infof("Removing stale route %s", rows[0].DestinationPrefix.str());
      deleteRoute(r);
      rtnl_route_put(r);
    }
    removeBindRules();
  }

private:
  struct LinkDNS {
    std::vector<IPAddress> v4, v6;
    std::vector<std::string> domains;
  };

  NetStatus forEachAddress(Luid luid, std::uint16_t family,
                           const std::function<NetStatus(rtnl_addr*, const IPPrefix&)>& fn) {
    auto sk = openRoute();
    if (!sk) return {kErrorGenFailure, sk.error().message()};
    nl_cache* addrs = nullptr;
    if (int err = rtnl_addr_alloc_cache(sk->get(), &addrs); err < 0) return nlStatus(err);
    NetStatus result;
    for (auto* o = nl_cache_get_first(addrs); o; o = nl_cache_get_next(o)) {
      auto* a = reinterpret_cast<rtnl_addr*>(o);
      // Addresses are matched to the LUID through the interface index.
      if (static_cast<Luid>(rtnl_addr_get_ifindex(a)) != luid) continue;
      IPAddress ip = fromNlAddr(rtnl_addr_get_local(a));
      if (!ip.valid() || (family != kAfUnspec && ip.family != family)) continue;
      // The kernel's own link-local addresses belong to the link, not to us.
      if (ip.family == kAfInet6 && rtnl_addr_get_scope(a) == RT_SCOPE_LINK) continue;
      // The walk goes on after a failure, and the first failure is the one returned.
      if (auto st = fn(a, {ip, static_cast<std::uint8_t>(rtnl_addr_get_prefixlen(a))});
          !st.ok() && result.ok()) {
        result = st;
      }
    }
    nl_cache_free(addrs);
    return result;
  }

  static NetStatus removeAddress(rtnl_addr* a) {
    auto sk = openRoute();
    if (!sk) return {kErrorGenFailure, sk.error().message()};
    // Each delete opens its own socket.
    return nlStatus(rtnl_addr_delete(sk->get(), a, 0));
  }

  static NetStatus addAddress(Luid luid, const IPPrefix& p) {
    auto sk = openRoute();
    if (!sk) return {kErrorGenFailure, sk.error().message()};
    rtnl_addr* a = rtnl_addr_alloc();
    rtnl_addr_set_ifindex(a, static_cast<int>(luid));
    rtnl_addr_set_family(a, linuxFamily(p.addr.family));
    auto local = toNlAddr(p.addr, p.bits);
    rtnl_addr_set_local(a, local.get());
    rtnl_addr_set_prefixlen(a, p.bits);
    // Nothing else answers on a tunnel: duplicate detection only delays.
    if (p.addr.family == kAfInet6) rtnl_addr_set_flags(a, IFA_F_NODAD);
    int err = rtnl_addr_add(sk->get(), a, 0);
    rtnl_addr_put(a);
    auto st = nlStatus(err);
    // An address that is already present counts as added, so setting the same list twice succeeds.
    return st.code == kErrorObjectAlreadyExists ? NetStatus{} : st;
  }

  static bool resolvedManagesUs() {
    struct stat self {
    }, init{};
    // Without /run/systemd/resolve, resolved is not running here.
    if (::stat("/run/systemd/resolve", &self) != 0) return false;
    // systemd-resolved serves the initial network namespace only.
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
    // This process's namespace file and process 1's are the same inode on the same device only
    // when both are in one network namespace.
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
  }

  // Hands one link's servers and domains to systemd-resolved (mu_ held).
  NetStatus pushDNS(Luid luid) {
    const auto& d = dns_[luid];
    // Empty means the link has nothing left to set.
    const bool empty = d.v4.empty() && d.v6.empty() && d.domains.empty();
    if (!resolvedManagesUs()) {
      // Without resolved, clearing still succeeds; only setting servers or domains fails.
      if (empty) return {};
      return {kErrorNotSupported,
              "DNS servers cannot be set: systemd-resolved does not run for this network"};
    }
    auto bus = ResolvedBus::open();
    if (!bus) return {kErrorGenFailure, bus.error().message()};
    const int link = static_cast<int>(luid);
    auto status = [](const Result<void>& r) -> NetStatus {
      return r ? NetStatus{} : NetStatus{kErrorGenFailure, r.error().message()};
    };
    // An emptied link is handed back to resolved's own settings.
    if (empty) return status(bus->revertLink(link));
    // IPv4 servers come before IPv6 ones.
    std::vector<IPAddress> servers = d.v4;
    servers.insert(servers.end(), d.v6.begin(), d.v6.end());
    if (auto st = status(bus->setLinkDNS(link, servers)); !st.ok()) return st;
    // Search domains, and "." as a routing domain: every name goes to the
    // tunnel's servers, as the lowest-metric adapter's servers do on Windows.
    std::vector<std::pair<std::string, bool>> domains;
    for (const auto& dom : d.domains) domains.emplace_back(dom, false);
    domains.emplace_back(".", true);
    if (auto st = status(bus->setLinkDomains(link, domains)); !st.ok()) return st;
    (void)bus->setLinkDefaultRoute(link, true);  // older resolved lacks it; "." suffices there
    return {};
  }

  static void removeBindRules() {
    auto sk = openRoute();
    if (!sk) return;
    nl_cache* rules = nullptr;
    if (rtnl_rule_alloc_cache(sk->get(), AF_UNSPEC, &rules) < 0) return;
    for (auto* o = nl_cache_get_first(rules); o; o = nl_cache_get_next(o)) {
      auto* rule = reinterpret_cast<rtnl_rule*>(o);
      // Delete errors are ignored, and a failed rule listing removes nothing.
      if (rtnl_rule_get_table(rule) == kBindTable) rtnl_rule_delete(sk->get(), rule, 0);
    }
    nl_cache_free(rules);
  }

  // Guards metrics_ and dns_; it is held across pushDNS.
  std::mutex mu_;
  // Keyed by (LUID, family); the value is (automatic, metric) as last set.
  std::map<std::pair<Luid, std::uint16_t>, std::pair<bool, std::uint32_t>> metrics_;
  // Per link, the servers of each family and the shared domains, as last set.
  std::map<Luid, LinkDNS> dns_;
};

class LinuxResolver final : public NameResolver {
public:
  Result<std::vector<IPAddress>> lookup(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // A single socket type keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      return fail(sformat("lookup %s: %s", host, ::gai_strerror(rc)));
    }
    std::vector<IPAddress> v4, v6;
    for (auto* a = res; a; a = a->ai_next) {
      IPAddress ip;
      if (a->ai_family == AF_INET) {
        ip.family = kAfInet;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        // Duplicates are dropped and the first order is kept.
        if (std::find(v4.begin(), v4.end(), ip) == v4.end()) v4.push_back(ip);
      } else if (a->ai_family == AF_INET6) {
        ip.family = kAfInet6;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        if (std::find(v6.begin(), v6.end(), ip) == v6.end()) v6.push_back(ip);
      }
    }
    ::freeaddrinfo(res);
    // IPv4 addresses come first, then IPv6 ones, each in the resolver's order.
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
  }
};

}  // namespace

// Each call builds a new helper with its own metric and DNS state.
std::shared_ptr<IpHelper> makeIpHelper() {
  return std::make_shared<LinuxIpHelper>();
}

std::shared_ptr<NameResolver> makeResolver() {
  return std::make_shared<LinuxResolver>();
}

}  // namespace velmora::platform::linuxos
