/*
 * Steers the device's own packets through a dedicated routing table. On the first bind, the device
 * is given a firewall mark through its UAPI setter. Each bind per family then empties the table
 * and refills it with either a blackhole default or copies of the chosen interface's single-hop
 * unicast routes. Finally, it adds or removes the rule that sends marked packets to that table.
 * rule4_ and rule6_ record which rules exist, so setRule only talks to the kernel on a change, and
 * mu_ serialises bind and unbindAll.
 */
#include "platform/linux/socket_binding_linux.h"

#include <linux/fib_rules.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "platform/linux/netlink.h"

namespace velmora::platform::linuxos {

// Marks the device's packets and routes marked packets of the family by a
// table holding the chosen interface's routes, or a blackhole.
Result<void> MarkBinder::BindSocketToInterface4(std::uint32_t index, bool blackhole) {
  return bind(kAfInet, index, blackhole);
}

Result<void> MarkBinder::BindSocketToInterface6(std::uint32_t index, bool blackhole) {
  return bind(kAfInet6, index, blackhole);
}

Result<void> MarkBinder::bind(std::uint16_t family, std::uint32_t index, bool blackhole) {
  std::lock_guard lk(mu_);
  // The mark is set once per binder; a failure leaves marked_ false, so the next bind tries again.
  if (!marked_) {
    if (auto r = setUapi_(sformat("fwmark=%d\n", kBindMark)); !r) return r;
    marked_ = true;
  }
  // Old routes of this family go first, so a rebind never mixes two interfaces' routes.
  clearTable(family);
  bool routed = false;
  if (blackhole) {
    RouteSpec spec;
    // The unspecified address with prefix length 0 is a default route, so every marked packet of
    // the family is dropped.
    spec.destination = {IPAddress::unspecified(family), 0};
    spec.blackhole = true;
    spec.table = kBindTable;
    if (auto st = addRoute(spec, false); !st.ok()) return fail(Error("blackhole route: " + st.text));
    routed = true;
  } else if (index != 0) {
    std::vector<RouteSpec> copies;
    forEachRoute(family, 0, [&](rtnl_route* r) {
      // Only unicast routes with exactly one next hop, and that hop through the chosen interface,
      // are copied.
      if (rtnl_route_get_type(r) != RTN_UNICAST || rtnl_route_get_nnexthops(r) != 1) return true;
      auto* nh = rtnl_route_nexthop_n(r, 0);
      if (rtnl_route_nh_get_ifindex(nh) != static_cast<int>(index)) return true;
      RouteSpec spec;
      auto* dst = rtnl_route_get_dst(r);
      spec.destination = {dst ? fromNlAddr(dst) : IPAddress::unspecified(family),
                          static_cast<std::uint8_t>(dst ? nl_addr_get_prefixlen(dst) : 0)};
      // A destination that does not convert falls back to the family's unspecified address.
      if (!spec.destination.addr.valid()) spec.destination.addr = IPAddress::unspecified(family);
      if (auto* gw = rtnl_route_nh_get_gateway(nh)) spec.nextHop = fromNlAddr(gw);
      spec.ifindex = static_cast<int>(index);
      spec.priority = rtnl_route_get_priority(r);
      spec.table = kBindTable;
      copies.push_back(spec);
      return true;
    });
    // On-link routes first: the gateway of a default route must be reachable.
    std::stable_sort(copies.begin(), copies.end(), [](const RouteSpec& a, const RouteSpec& b) {
      // false sorts before true, so routes without a gateway come first, and stable_sort keeps
      // their relative order.
      return a.nextHop.valid() < b.nextHop.valid();
    });
    for (const auto& c : copies) {
      // Single failures are ignored; one added route is enough to install the rule.
      if (addRoute(c, false).ok()) routed = true;
    }
  }
  return setRule(family, routed, index);
}

void MarkBinder::clearTable(std::uint16_t family) {
  std::vector<rtnl_route*> doomed;
  forEachRoute(family, kBindTable, [&](rtnl_route* r) {
    // An extra reference keeps each route alive past the iteration; deleteRoute runs afterwards,
    // and the put drops that reference.
    nl_object_get(reinterpret_cast<nl_object*>(r));
    doomed.push_back(r);
    return true;
  });
  for (auto* r : doomed) {
    deleteRoute(r);
    rtnl_route_put(r);
  }
}

Result<void> MarkBinder::setRule(std::uint16_t family, bool wanted, std::uint32_t index) {
  bool& have = family == kAfInet ? rule4_ : rule6_;
  // Nothing to do when the rule already is as wanted.
  if (wanted == have) return {};
  auto sk = openRoute();
  if (!sk) return fail(sk.error());
  rtnl_rule* rule = rtnl_rule_alloc();
  rtnl_rule_set_family(rule, linuxFamily(family));
  rtnl_rule_set_mark(rule, kBindMark);
  // A full mask means only packets whose mark equals kBindMark exactly will match.
  rtnl_rule_set_mask(rule, 0xFFFFFFFF);
  rtnl_rule_set_table(rule, kBindTable);
  rtnl_rule_set_prio(rule, kBindRulePriority);
  rtnl_rule_set_action(rule, FR_ACT_TO_TBL);
  int err = wanted ? rtnl_rule_add(sk->get(), rule, 0) : rtnl_rule_delete(sk->get(), rule, 0);
  rtnl_rule_put(rule);
  auto st = nlStatus(err);
  // A rule that already exists counts as success when adding.
  if (!st.ok() && !(wanted && st.code == kErrorObjectAlreadyExists)) {
    return fail(Error(sformat("%s routing rule: %s", wanted ? "add" : "delete", st.text)));
  }
  have = wanted;
  // Only IPv4 has its src_valid_mark setting handled here.
  if (family == kAfInet) followMarkInReversePath(wanted, index);
  return {};
}

// A strict reverse-path filter checks the answers to marked packets
// against the main table, where the tunnel may cover their source, and
// drops them unless it may look at the mark too. Only then is that
// allowed, and the setting restored afterwards.
void MarkBinder::followMarkInReversePath(bool on, std::uint32_t index) {
  const std::string knob = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::string v;
    in >> v;
    return v;
  };
  if (on) {
    const std::string dev = "/proc/sys/net/ipv4/conf/" + linkName(static_cast<int>(index)) + "/rp_filter";
    // Strict means rp_filter is "1" in "all" or on the chosen link; the loose value 2 is not
    // treated as strict.
    const bool strict =
        read("/proc/sys/net/ipv4/conf/all/rp_filter") == "1" || (index != 0 && read(dev) == "1");
    // The knob is raised only from 0, and only then remembered, so a value the system already had
    // is never reset to 0.
    if (strict && read(knob) == "0") {
      std::ofstream(knob) << "1\n";
      restoreSrcValidMark_ = true;
    }
  } else if (restoreSrcValidMark_) {
    std::ofstream(knob) << "0\n";
    restoreSrcValidMark_ = false;
  }
}

void MarkBinder::unbindAll() {
  std::lock_guard lk(mu_);
  // Errors are ignored, so unbindAll removes whatever it can.
  for (auto f : {kAfInet, kAfInet6}) {
    (void)setRule(f, false);
    clearTable(f);
  }
}

}  // namespace velmora::platform::linuxos
