/*
 * Sets up a tunnel adapter for each address family as Windows reports it, and keeps WireGuard's
 * sockets bound to the best physical default route. watchInterface registers for interface
 * arrivals, and interfaceWatcher holds early arrivals until Configure supplies the adapter. setup
 * then applies addresses, routes, MTU and DNS through configureInterface and starts a
 * DefaultRouteMonitor through monitorDefaultRoutes. Each monitor reacts to default-route and
 * interface-parameter changes, debounced by its Timer, rebinding through bindSocketRoute and,
 * without a configured MTU, following the physical one. Destroy drops every registration and
 * flushes the adapter.
 */
#include "vpnmanager/awg/watcher.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "vpnmanager/awg/timer.h"

namespace velmora::awg {

using platform::IpInterfaceRow;
using platform::kAfInet;
using platform::kAfInet6;
using platform::kAfUnspec;
using platform::NotificationType;
using platform::RouteData;

namespace {

// Any family other than IPv4 is named v6; setup passes only the two families.
const char* familyName(std::uint16_t family) {
  return family == kAfInet ? "v4" : "v6";
}

Error statusError(const char* call, const platform::NetStatus& st) {
  return errorf("%s failed: code=%d err=%v", call, st.code, st.text);
}

// The default-route monitor of one family. Its callbacks and its timer hold
// it; the registrations monitorDefaultRoutes returns end both.
class DefaultRouteMonitor {
public:
  // minMTU_ is the lowest MTU reevaluate will set. The timer callback clears the burst start and
  // re-evaluates under burstMu_, so it never overlaps a re-evaluation started from bump.
  DefaultRouteMonitor(std::shared_ptr<platform::IpHelper> net, std::uint16_t family,
                      platform::SocketBinder* binder, bool autoMTU, bool blackholeWhenLoop,
                      std::shared_ptr<platform::TunAdapter> tun)
      : net_(std::move(net)),
        family_(family),
        binder_(binder),
        autoMTU_(autoMTU),
        blackholeWhenLoop_(blackholeWhenLoop),
        tun_(std::move(tun)),
        ourLUID_(tun_->luid()),
        minMTU_(family == kAfInet ? 576 : 1280),
        timer_([this] {
          std::lock_guard lk(burstMu_);
          firstBurst_.reset();
          (void)reevaluate();
        }) {}

  // Rebinds the sockets and follows the physical interface's MTU.
  Result<void> reevaluate() {
    // Rebinding comes first. lastLUID_, which bindSocketRoute updates, names the physical
    // interface whose MTU is read next.
    if (auto r =
            bindSocketRoute(*net_, family_, *binder_, ourLUID_, lastLUID_, lastIndex_, blackholeWhenLoop_);
        !r) {
      return r;
    }
    if (!autoMTU_) return {};
    std::uint32_t mtu = 0;
    // With no physical default route lastLUID_ is 0, so mtu stays 0 and the adapter is left alone.
    if (lastLUID_ != 0) {
      platform::InterfaceRow row;
      row.InterfaceLuid = lastLUID_;
      if (auto st = net_->GetIfEntry2(row); !st.ok()) return fail(statusError("GetIfEntry2", st));
      mtu = row.Mtu;
    }
    // lastMTU_ holds the physical MTU, not the one applied, so the adapter changes only when the
    // physical value moves. A failed call below leaves lastMTU_ unchanged, so the next event tries
    // again.
    if (mtu == 0 || mtu == lastMTU_) return {};
    IpInterfaceRow iface;
    iface.Family = family_;
    iface.InterfaceLuid = ourLUID_;
    if (auto st = net_->GetIpInterfaceEntry(iface); !st.ok())
      return fail(statusError("GetIpInterfaceEntry", st));
    // Sets 80 bytes below the physical MTU but never under the floor. For example, 1500 gives
    // 1420, while 1300 on IPv6 gives 1220, which is raised to 1280.
    iface.NlMtu = std::max(mtu > 80 ? mtu - 80 : 0, minMTU_);
    if (auto st = net_->SetIpInterfaceEntry(iface); !st.ok())
      return fail(statusError("SetIpInterfaceEntry", st));
    // The adapter is given the same value the stack now uses.
    tun_->forceMTU(iface.NlMtu);
    lastMTU_ = mtu;
    return {};
  }

  // One re-evaluation 150 ms after the last change of a burst, and one at the
  // first change after a burst has gone on for 2 s.
  void bump() {
    std::lock_guard lk(burstMu_);
    // Every change pushes the deadline 150 ms further out, so a nonstop stream of changes would
    // never let the timer fire on its own.
    timer_.reset(std::chrono::milliseconds(150));
    const auto now = Clock::now();
    if (!firstBurst_) {
      firstBurst_ = now;
    } else if (now - *firstBurst_ > std::chrono::seconds(2)) {
      firstBurst_.reset();
      timer_.stop();
      (void)reevaluate();
    }
  }

  void stopTimer() { timer_.shutdown(); }

private:
  std::shared_ptr<platform::IpHelper> net_;
  const std::uint16_t family_;
  platform::SocketBinder* binder_;
  const bool autoMTU_;
  const bool blackholeWhenLoop_;
  std::shared_ptr<platform::TunAdapter> tun_;
  const Luid ourLUID_;
  Luid lastLUID_ = 0;
  // All ones matches no found index, not even 0, so the first evaluation binds even when no route
  // is found.
  std::uint32_t lastIndex_ = 0xFFFFFFFF;
  std::uint32_t lastMTU_ = 0;
  const std::uint32_t minMTU_;
  std::mutex burstMu_;
  std::optional<Clock::time_point> firstBurst_;
  Timer timer_;  // last: stopped before anything it uses goes away
};

// The interface-change registration of a monitor; dropping it also stops the
// monitor's timer, so no re-evaluation runs once both registrations are gone.
class MonitorRegistration final : public ChangeRegistration {
public:
  MonitorRegistration(std::unique_ptr<ChangeRegistration> inner, std::shared_ptr<DefaultRouteMonitor> m)
      : inner_(std::move(inner)), monitor_(std::move(m)) {}
  // The interface callback goes first. The timer thread is then shut down, which waits for a
  // re-evaluation in progress.
  ~MonitorRegistration() override {
    inner_.reset();
    monitor_->stopTimer();
  }

private:
  std::unique_ptr<ChangeRegistration> inner_;
  std::shared_ptr<DefaultRouteMonitor> monitor_;
};

void unregisterInOrder(Registrations& regs) {
  // Registrations are dropped front to back, so a monitor's route callback ends before its
  // interface registration stops the timer.
  for (auto& r : regs) r.reset();
  regs.clear();
}

std::vector<std::uint8_t> maskBytes(const IPPrefix& p) {
  std::vector<std::uint8_t> m(p.addr.size(), 0);
  for (std::size_t i = 0; i < m.size(); ++i) {
    // For /20 the bytes keep 8, 8, 4 and 0 bits. 0xff00 >> 4 is 0x0ff0, which truncates to 0xf0,
    // so the mask is ff ff f0 00.
    const int keep = std::clamp(static_cast<int>(p.bits) - static_cast<int>(i * 8), 0, 8);
    m[i] = static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return m;
}

std::vector<std::uint8_t> addrBytes(const IPAddress& a) {
  // Takes only the family's 4 or 16 leading bytes, so IPv4 addresses compare on their own bytes.
  return {a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.size())};
}

}  // namespace

Result<std::shared_ptr<interfaceWatcher>> watchInterface(std::shared_ptr<platform::IpHelper> net) {
  // The callback captures a raw pointer. Destroy, which the destructor also runs, drops the
  // registration before the watcher can go away.
  std::shared_ptr<interfaceWatcher> iw(new interfaceWatcher(net));
  auto reg = net->NotifyIpInterfaceChange(
      kAfUnspec, [w = iw.get()](std::uint16_t family, Luid luid, NotificationType type) {
        w->onInterfaceChange(family, luid, type);
      });
  if (!reg) return fail(errorf("unable to register interface change callback: %w", reg.error()));
  // Stored under setupMutex, which Destroy takes to move the registration out.
  std::lock_guard lk(iw->setupMutex);
  iw->interfaceChangeCallback = std::move(*reg);
  return iw;
}

interfaceWatcher::~interfaceWatcher() {
  Destroy();
}

void interfaceWatcher::onInterfaceChange(std::uint16_t family, Luid luid, NotificationType type) {
  // Only arrivals matter. Before Configure the adapter's LUID is unknown, so every arrival is
  // stored; afterwards only the adapter's own arrivals run setup.
  if (type != NotificationType::AddInstance) return;
  std::lock_guard lk(setupMutex);
  if (tun) {
    if (luid == tun->luid()) setup(family);
    return;
  }
  storedEvents.push_back({luid, family});
}

void interfaceWatcher::Configure(platform::SocketBinder* b, const Config& c,
                                 std::shared_ptr<platform::TunAdapter> t) {
  std::lock_guard lk(setupMutex);
  binder = b;
  conf = c;
  tun = std::move(t);
  // Replays the arrivals seen before Configure; those of other interfaces are discarded with the
  // rest.
  for (const auto& e : storedEvents) {
    if (e.luid == tun->luid()) setup(e.family);
  }
  storedEvents.clear();
}

// Runs under setupMutex. A repeated arrival of a family first drops that family's old monitors, so
// a family never has two.
void interfaceWatcher::setup(std::uint16_t family) {
  if (family != kAfInet && family != kAfInet6) return;
  auto& regs = family == kAfInet ? changeCallbacks4 : changeCallbacks6;
  unregisterInOrder(regs);
  stdlog::printf("Monitoring default %s routes", familyName(family));
  // MTU 0 in the configuration hands the MTU over to the monitor. Blackholing is enabled when the
  // peers' allowed networks cover the whole family.
  auto mon = monitorDefaultRoutes(net_, family, binder, conf->Interface.MTU == 0,
                                  hasDefaultRoute(family, conf->Peers), tun);
  if (!mon) {
    stdlog::printf("Unable to monitor default %s routes: %v", familyName(family), mon.error());
    // A monitor failure also skips addressing for this family.
    return;
  }
  regs = std::move(*mon);
  stdlog::printf("Setting device %s addresses", familyName(family));
  if (auto r = configureInterface(*net_, family, *conf, *tun); !r) {
    stdlog::printf("Unable to set device %s configuration: %v", familyName(family), r.error());
  }
}

void interfaceWatcher::Destroy() {
  // Registrations are moved out under the lock and dropped outside it, because the interface
  // callback takes setupMutex itself.
  std::unique_ptr<ChangeRegistration> own;
  Registrations r4, r6;
  std::shared_ptr<platform::TunAdapter> t;
  {
    std::lock_guard lk(setupMutex);
    own = std::move(interfaceChangeCallback);
    r4 = std::move(changeCallbacks4);
    r6 = std::move(changeCallbacks6);
    t = tun;
  }
  own.reset();
  unregisterInOrder(r4);
  unregisterInOrder(r6);
  {
    // A set-up that was running while the callback went away may have
    // started monitors of its own; nothing can start one now.
    std::lock_guard lk(setupMutex);
    r4 = std::move(changeCallbacks4);
    r6 = std::move(changeCallbacks6);
  }
  unregisterInOrder(r4);
  unregisterInOrder(r6);
  std::lock_guard lk(setupMutex);
  // Flushes only if the adapter is still the one seen at the start. A second Destroy, such as the
  // destructor's after an explicit call, finds tun empty and does nothing.
  if (tun && tun == t) {
    for (auto family : {kAfInet, kAfInet6}) {
      net_->FlushRoutes(tun->luid(), family);
      net_->FlushIPAddresses(tun->luid(), family);
      net_->FlushDNS(tun->luid(), family);
    }
  }
  tun.reset();
}

Result<void> configureInterface(platform::IpHelper& net, std::uint16_t family, const Config& conf,
                                platform::TunAdapter& tun) {
  const Luid luid = tun.luid();
  const auto& addresses = conf.Interface.Addresses;
  // Routes are made only for families the interface has an address in. With no IPv6 address, ::/0
  // in AllowedIPs adds no route and does not count as a default.
  const bool haveV4 = std::any_of(addresses.begin(), addresses.end(),
                                  [](const IPPrefix& p) { return p.addr.family == kAfInet; });
  const bool haveV6 = std::any_of(addresses.begin(), addresses.end(),
                                  [](const IPPrefix& p) { return p.addr.family == kAfInet6; });
  std::vector<RouteData> routes;
  bool foundDefault4 = false, foundDefault6 = false;
  for (const auto& peer : conf.Peers) {
    for (const auto& allowed : peer.AllowedIPs) {
      const IPPrefix net4or6 = allowed.masked();
      const bool v4 = net4or6.addr.family == kAfInet;
      if ((v4 && !haveV4) || (!v4 && !haveV6)) continue;
      // Routes through the adapter itself, with an unspecified next hop and metric 0.
      routes.push_back({net4or6, IPAddress::unspecified(net4or6.addr.family), 0});
      if (net4or6.bits == 0) (v4 ? foundDefault4 : foundDefault6) = true;
    }
  }

  std::vector<IPPrefix> familyAddresses;
  for (const auto& a : addresses) {
    if (a.addr.family == family) familyAddresses.push_back(a);
  }
  auto st = net.SetIPAddresses(luid, family, familyAddresses);
  // If the address is already held elsewhere, it is cleared from interfaces that are down and the
  // set is tried once more.
  if (st.code == platform::kErrorObjectAlreadyExists) {
    cleanupAddressesOnDisconnectedInterfaces(net, family, familyAddresses);
    st = net.SetIPAddresses(luid, family, familyAddresses);
  }
  if (!st.ok()) return fail(errorf("unable to set ips: %w", statusError("SetIPAddresses", st)));

  // Sorting by metric, next hop, destination and mask puts equal routes next to each other. The
  // loop below can then drop repeats from different peers by comparing each route with its
  // predecessor.
  std::sort(routes.begin(), routes.end(), [](const RouteData& a, const RouteData& b) {
    if (a.metric != b.metric) return a.metric < b.metric;
    if (auto x = addrBytes(a.nextHop), y = addrBytes(b.nextHop); x != y) return x < y;
    if (auto x = addrBytes(a.destination.addr), y = addrBytes(b.destination.addr); x != y) return x < y;
    return maskBytes(a.destination) < maskBytes(b.destination);
  });
  std::vector<RouteData> familyRoutes;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0 && routes[i] == routes[i - 1]) continue;
    // Both families are deduplicated together; only this family's routes are then kept.
    if (routes[i].destination.addr.family == family) familyRoutes.push_back(routes[i]);
  }
  // With TableOff the routes are skipped, but addresses, MTU and DNS are still set.
  if (!conf.Interface.TableOff) {
    if (auto rs = net.SetRoutes(luid, family, familyRoutes); !rs.ok()) {
      return fail(errorf("unable to set routes: %w", statusError("SetRoutes", rs)));
    }
  }

  IpInterfaceRow iface;
  iface.Family = family;
  iface.InterfaceLuid = luid;
  if (auto gs = net.GetIpInterfaceEntry(iface); !gs.ok()) {
    return fail(errorf("unable to get interface: %w", statusError("GetIpInterfaceEntry", gs)));
  }
  // A configured MTU is applied here. With 0 the stack keeps its value and the default-route
  // monitor adjusts it.
  if (conf.Interface.MTU > 0) {
    iface.NlMtu = conf.Interface.MTU;
    tun.forceMTU(conf.Interface.MTU);
  }
  // When the peers carry this family's default route, the automatic metric is turned off and
  // metric 0 is set, so the tunnel's routes rank ahead of the physical ones.
  if ((family == kAfInet && foundDefault4) || (family == kAfInet6 && foundDefault6)) {
    iface.UseAutomaticMetric = false;
    iface.Metric = 0;
  }
  if (family == kAfInet6) {
    // For IPv6 the adapter ignores router advertisements and skips duplicate address detection, so
    // its addresses are usable at once.
    iface.RouterDiscoveryBehavior = platform::RouterDiscovery::Disabled;
    iface.DadTransmits = 0;
  }
  if (auto ss = net.SetIpInterfaceEntry(iface); !ss.ok()) {
    return fail(errorf("unable to set metric and MTU: %w", statusError("SetIpInterfaceEntry", ss)));
  }

  if (auto ds = net.SetDNS(luid, family, conf.Interface.DNS, conf.Interface.DNSSearch); !ds.ok()) {
    return fail(errorf("unable to set DNS: %w", statusError("SetDNS", ds)));
  }
  return {};
}

void cleanupAddressesOnDisconnectedInterfaces(platform::IpHelper& net, std::uint16_t family,
                                              const std::vector<IPPrefix>& addresses) {
  // Touches only adapters that are not operationally up, and only addresses equal to ones being
  // set. Failures of the listing or of a deletion are ignored.
  if (addresses.empty()) return;
  auto adapters = net.GetAdaptersAddresses(family);
  if (!adapters) return;
  for (const auto& a : *adapters) {
    if (a.operUp) continue;
    for (const auto& u : a.unicast) {
      if (std::find(addresses.begin(), addresses.end(), u) == addresses.end()) continue;
      stdlog::printf("Cleaning up stale address %s from interface \u2018%s\u2019", u.str(), a.friendlyName);
      net.DeleteIPAddress(a.luid, u);
    }
  }
}

Result<Registrations> monitorDefaultRoutes(std::shared_ptr<platform::IpHelper> net, std::uint16_t family,
                                           platform::SocketBinder* binder, bool autoMTU,
                                           bool blackholeWhenLoop,
                                           std::shared_ptr<platform::TunAdapter> tun) {
  auto mon = std::make_shared<DefaultRouteMonitor>(net, family, binder, autoMTU, blackholeWhenLoop, tun);
  // The first evaluation runs before any callback exists, so a failure here drops a monitor that
  // was never registered.
  if (auto r = mon->reevaluate(); !r) return fail(r.error());
  auto routeReg = net->NotifyRouteChange2(kAfUnspec, [mon](const platform::RouteRow& row, NotificationType) {
    // Default-route changes of either family bump this monitor, because the registration covers
    // all families.
    if (row.DestinationPrefix.bits == 0) mon->bump();
  });
  if (!routeReg) {
    // Stopping the timer keeps a bump the route callback may already have made from re-evaluating
    // after the failure is returned.
    mon->stopTimer();
    return fail(routeReg.error());
  }
  auto ifaceReg = net->NotifyIpInterfaceChange(kAfUnspec, [mon](std::uint16_t, Luid, NotificationType type) {
    if (type == NotificationType::Parameter) mon->bump();
  });
  if (!ifaceReg) {
    routeReg->reset();
    mon->stopTimer();
    return fail(ifaceReg.error());
  }
  Registrations regs;
  regs.push_back(std::move(*routeReg));
  // The order matters to unregisterInOrder: the route callback is dropped first, then the
  // interface callback together with the timer.
  regs.push_back(std::make_unique<MonitorRegistration>(std::move(*ifaceReg), mon));
  return regs;
}

Result<void> bindSocketRoute(platform::IpHelper& net, std::uint16_t family, platform::SocketBinder& binder,
                             Luid ourLUID, Luid& lastLUID, std::uint32_t& lastIndex, bool blackholeWhenLoop) {
  std::vector<platform::RouteRow> table;
  if (auto st = net.GetIpForwardTable2(family, table); !st.ok())
    return fail(statusError("GetIpForwardTable2", st));
  std::uint32_t lowestMetric = 0xFFFFFFFF;
  std::uint32_t index = 0;
  Luid luid = 0;
  bool found = false;
  for (const auto& row : table) {
    // Skips default routes on the tunnel's own adapter, and those whose interface is down or has
    // no settings for this family.
    if (row.DestinationPrefix.bits != 0 || row.InterfaceLuid == ourLUID) continue;
    platform::InterfaceRow ifrow;
    ifrow.InterfaceLuid = row.InterfaceLuid;
    if (!net.GetIfEntry2(ifrow).ok() || !ifrow.OperUp) continue;
    IpInterfaceRow iface;
    iface.Family = family;
    iface.InterfaceLuid = row.InterfaceLuid;
    if (!net.GetIpInterfaceEntry(iface).ok()) continue;
    // Ranks routes by route metric plus interface metric; the strict comparison keeps the first of
    // equal sums.
    const std::uint32_t metric = row.Metric + iface.Metric;
    if (!found || metric < lowestMetric) {
      found = true;
      lowestMetric = metric;
      index = row.InterfaceIndex;
      luid = row.InterfaceLuid;
    }
  }
  // If the choice is unchanged, nothing is rebound.
  if (luid == lastLUID && index == lastIndex) return {};
  lastLUID = luid;
  lastIndex = index;
  // Index 0 means no physical default route was found. In that case, with blackholeWhenLoop set,
  // the binder is asked to blackhole.
  const bool blackhole = blackholeWhenLoop && index == 0;
  if (family == kAfInet) {
    stdlog::printf("Binding v4 socket to interface %d (blackhole=%v)", index, blackhole);
    return binder.BindSocketToInterface4(index, blackhole);
  }
  stdlog::printf("Binding v6 socket to interface %d (blackhole=%v)", index, blackhole);
  return binder.BindSocketToInterface6(index, blackhole);
}

// A default counts as either the /0 prefix or both /1 halves, which cover the same space between
// them, and the halves may come from different peers. Any family other than IPv4 or IPv6 yields
// false.
bool hasDefaultRoute(std::uint16_t family, const std::vector<PeerSection>& peers) {
  bool zero4 = false, low4 = false, high4 = false, zero6 = false, low6 = false, high6 = false;
  const auto is = [](const IPPrefix& p, std::string_view cidr) { return p == *IPPrefix::parse(cidr); };
  for (const auto& peer : peers) {
    for (const auto& n : peer.AllowedIPs) {
      zero4 |= is(n, "0.0.0.0/0");
      low4 |= is(n, "0.0.0.0/1");
      high4 |= is(n, "128.0.0.0/1");
      zero6 |= is(n, "::/0");
      low6 |= is(n, "::/1");
      high6 |= is(n, "8000::/1");
    }
  }
  if (family == kAfInet) return zero4 || (low4 && high4);
  if (family == kAfInet6) return zero6 || (low6 && high6);
  return false;
}

}  // namespace velmora::awg
