// The interface watcher, address configuration and default-route monitor,
// driven by fired notifications on a machine with Windows' semantics.
#include <gtest/gtest.h>

#include <thread>

#include "awg/fixtures.h"
#include "base/format.h"
#include "vpnmanager/awg/guid.h"
#include "vpnmanager/awg/watcher.h"

namespace velmora::awg::testing {
namespace {

using namespace std::chrono_literals;
using platform::kAfInet;
using platform::kAfInet6;
using platform::NotificationType;

// Builds a wg-quick text whose interface has one address and one DNS server per family;
// `interfaceExtra` lands after the DNS line, so its lines belong to [Interface], and `peers`
// follows as whole [Peer] sections.
std::string configText(const std::string& interfaceExtra, const std::string& peers) {
  return std::string("[Interface]\nPrivateKey = ") + kClientPriv +
         "\nAddress = 10.66.0.2/32, fd66::2/128\nDNS = 10.66.0.1, corp.example\n" + interfaceExtra + peers;
}

// Two peers in one config need distinct public keys, so callers pass `kOtherPub` for a second
// peer.
std::string peer(const std::string& allowed, const char* key = kServerPub) {
  return std::string("[Peer]\nPublicKey = ") + key + "\nAllowedIPs = " + allowed + "\n";
}

// A watcher with its adapter and device on a fake machine. The adapter's IP
// instances are announced as it is created, before Configure.
struct Rig {
  platform::fake::FakeTunnelMachine m;
  // Luid of the physical "Ethernet" interface, which holds the default routes when
  // `physicalDefault` is set.
  platform::Luid eth = 0;
  // Snapshot of the fake network taken before the watcher or adapter exists; a full teardown must
  // give it back exactly.
  std::string before;
  Config conf;
  std::shared_ptr<interfaceWatcher> watcher;
  std::shared_ptr<platform::TunAdapter> adapter;
  std::unique_ptr<platform::WireGuardDevice> device;

  // Order matters: the physical interface and its routes exist before the snapshot, and the
  // watcher is registered before the adapter is created, so the adapter's instance announcements
  // reach the watcher before `Configure`.
  explicit Rig(const std::string& text, bool physicalDefault = true, std::uint32_t physicalMtu = 1500) {
    eth = m.net->addInterface("Ethernet", physicalMtu);
    if (physicalDefault) {
      m.net->addRoute("0.0.0.0/0", "192.0.2.1", eth, 0);
      m.net->addRoute("::/0", "2001:db8:1::1", eth, 0);
    }
    before = m.net->dump();
    // A parse failure is reported but the rig carries on with an empty `Config`, so later
    // expectations fail rather than crash.
    auto c = FromWgQuickWithUnknownEncoding(text, "Velmora");
    EXPECT_TRUE(c) << c.error().message();
    conf = c.value_or(Config{});
    conf.DeduplicateNetworkEntries();
    // Created before the adapter; otherwise the adapter's instance notifications would fire with
    // nobody listening.
    watcher = *watchInterface(m.net);
    adapter = *m.tun->createAdapter("Velmora", deterministicGUID(conf));
    device = *m.wireguard->createDevice(adapter, nullptr);
  }
  // The watcher goes before the device. The first test calls both early, so there these calls come
  // a second time.
  ~Rig() {
    watcher->Destroy();
    device->Close();
  }
  void configure() { watcher->Configure(&device->binder(), conf, adapter); }
  platform::Luid tun() const { return adapter->luid(); }
  // The dump lines about the adapter that start with `kind` ("route", "address", …).
  std::vector<std::string> lines(const std::string& kind) const {
    std::vector<std::string> out;
    std::string dump = m.net->dump();
    std::size_t pos = 0;
    while (pos < dump.size()) {
      // Splits the dump at each newline; the line found is cut out and scanning resumes after it.
      auto nl = dump.find('\n', pos);
      std::string l = dump.substr(pos, nl - pos);
      pos = nl + 1;
      // The trailing space keeps "route" from matching longer keywords, and the luid text keeps
      // the physical interface's rows out.
      if (l.starts_with(kind + " ") && l.find(sformat("luid=%d", tun())) != std::string::npos)
        out.push_back(l);
    }
    return out;
  }
};

// Events that arrive before `Configure` are kept and acted on once a configuration exists; only
// the adapter's own instances lead to work.
TEST(InterfaceWatcher, EventsBeforeConfigureAreStoredAndReplayed) {
  LogCapture log;
  Rig rig(configText("", peer("10.0.0.0/8, fd00::/8")));
  // Another adapter's instance arrives too; it is stored and then ignored.
  rig.m.net->fireInterfaceChange(kAfInet, rig.eth, NotificationType::AddInstance);
  // Nothing is applied before `Configure`, and no default-route monitor is started yet.
  EXPECT_TRUE(rig.lines("address").empty());
  EXPECT_FALSE(log.has("Monitoring default"));

  rig.configure();
  EXPECT_EQ(rig.lines("address"),
            (std::vector<std::string>{sformat("address luid=%d 10.66.0.2/32", rig.tun()),
                                      sformat("address luid=%d fd66::2/128", rig.tun())}));
  // Allowed IPs become on-link routes: unspecified next hop, metric 0, protocol 3.
  EXPECT_EQ(
      rig.lines("route"),
      (std::vector<std::string>{sformat("route 10.0.0.0/8 via 0.0.0.0 luid=%d metric=0 proto=3", rig.tun()),
                                sformat("route fd00::/8 via :: luid=%d metric=0 proto=3", rig.tun())}));
  // The single IPv4 server goes to the v4 row; the v6 row has no server but still carries the
  // search domain.
  EXPECT_EQ(rig.lines("dns"), (std::vector<std::string>{
                                  sformat("dns luid=%d v4 servers=10.66.0.1 search=corp.example", rig.tun()),
                                  sformat("dns luid=%d v6 servers= search=corp.example", rig.tun())}));
  for (const char* l :
       {"Monitoring default v4 routes", "Setting device v4 addresses", "Monitoring default v6 routes",
        "Setting device v6 addresses", "Binding v4 socket to interface 1 (blackhole=false)"}) {
    EXPECT_TRUE(log.has(l)) << l << "\n" << log.all();
  }
  // The stored instance of the physical interface must not have had the tunnel's addresses written
  // onto it.
  for (const auto& e : rig.m.net->journal()) {
    EXPECT_FALSE(e.starts_with(sformat("SetIPAddresses luid=%d", rig.eth))) << e;
  }
  // The watcher's own registration, and two for each family's monitor.
  EXPECT_EQ(rig.m.net->liveRegistrations(), 5u);
  // A new instance of the adapter sets the family up again, replacing its monitor.
  rig.m.net->fireInterfaceChange(kAfInet, rig.tun(), NotificationType::AddInstance);
  EXPECT_EQ(log.count("Monitoring default v4 routes"), 2u);
  // The count stays at 5 although the v4 monitor was started a second time, so the old one was
  // unregistered.
  EXPECT_EQ(rig.m.net->liveRegistrations(), 5u);

  rig.watcher->Destroy();
  EXPECT_EQ(rig.m.net->liveRegistrations(), 0u);
  EXPECT_TRUE(rig.lines("route").empty());
  EXPECT_TRUE(rig.lines("address").empty());
  EXPECT_TRUE(rig.lines("dns").empty());
  rig.device->Close();
  // With everything closed, the network is back to the snapshot taken before the rig created
  // anything.
  EXPECT_EQ(rig.m.net->dump(), rig.before);
}

TEST(InterfaceWatcher, WholeFamilyRoutesSetTheMetricAndTheBlackhole) {
  struct Case {
    std::string allowed;
    bool physicalDefault;
    std::string metric4;  // "auto-metric=… metric=…" of the adapter's IPv4 row
    std::string binding4;
  };
  // Row 1: /0 with a physical default gives metric 0 and binds to interface 1. Row 2: no physical
  // default gives index 0 with a blackhole. Row 3: two /1 halves cover everything, so the
  // blackhole is set, but the metric stays automatic. Row 4: one half covers too little for a
  // blackhole. Row 5: a partial route binds to interface 1.
  const Case cases[] = {
      {"0.0.0.0/0", true, "auto-metric=false metric=0", "index=1 blackhole=false"},
      {"0.0.0.0/0", false, "auto-metric=false metric=0", "index=0 blackhole=true"},
      {"0.0.0.0/1, 128.0.0.0/1", false, "auto-metric=true metric=5", "index=0 blackhole=true"},
      {"0.0.0.0/1", false, "auto-metric=true metric=5", "index=0 blackhole=false"},
      {"10.0.0.0/8", true, "auto-metric=true metric=5", "index=1 blackhole=false"},
  };
  for (const auto& c : cases) {
    Rig rig(configText("", peer(c.allowed)), c.physicalDefault);
    rig.configure();
    const std::string dump = rig.m.net->dump();
    EXPECT_NE(dump.find(sformat("ipinterface luid=%d v4 %s", rig.tun(), c.metric4)), std::string::npos)
        << c.allowed << "\n"
        << dump;
    EXPECT_NE(dump.find("socket-binding v4 " + c.binding4), std::string::npos) << c.allowed << "\n" << dump;
  }
}

TEST(InterfaceWatcher, RoutesFollowTheAddressFamiliesAndAreDeduplicated) {
  Rig rig(std::string("[Interface]\nPrivateKey = ") + kClientPriv + "\nAddress = 10.66.0.2/32\n" +
          peer("10.0.0.0/8, ::/0, 10.9.9.9/8") + peer("10.0.0.0/8, 192.168.1.7/24", kOtherPub));
  rig.configure();
  EXPECT_EQ(rig.lines("route"),
            (std::vector<std::string>{
                sformat("route 10.0.0.0/8 via 0.0.0.0 luid=%d metric=0 proto=3", rig.tun()),
                sformat("route 192.168.1.0/24 via 0.0.0.0 luid=%d metric=0 proto=3", rig.tun())}));
  // No IPv6 address: the IPv6 metric stays automatic although ::/0 is allowed.
  EXPECT_NE(rig.m.net->dump().find(sformat("ipinterface luid=%d v6 auto-metric=true", rig.tun())),
            std::string::npos);
}

// Case 1: 1500 on the physical side gives 1500 − 80 = 1420 for both families. Case 2: 600 − 80 =
// 520 is below both families' floors, so v4 gets 576 and v6 gets 1280, and the forced MTU takes
// 1280. Case 3: a configured MTU overrides the physical value.
TEST(InterfaceWatcher, MtuFollowsThePhysicalInterfaceUnlessConfigured) {
  struct Case {
    std::string mtuLine;
    std::uint32_t physical;
    std::uint32_t v4, v6, forced;
  };
  const Case cases[] = {
      {"", 1500, 1420, 1420, 1420},
      {"", 600, 576, 1280, 1280},
      {"MTU = 1380\n", 600, 1380, 1380, 1380},
  };
  for (const auto& c : cases) {
    Rig rig(configText(c.mtuLine, peer("0.0.0.0/0, ::/0")), true, c.physical);
    rig.configure();
    EXPECT_EQ(rig.m.net->ipInterface(rig.tun(), kAfInet)->NlMtu, c.v4) << c.mtuLine << c.physical;
    EXPECT_EQ(rig.m.net->ipInterface(rig.tun(), kAfInet6)->NlMtu, c.v6) << c.mtuLine << c.physical;
    EXPECT_EQ(rig.m.net->forcedMtu(rig.tun()), c.forced) << c.mtuLine << c.physical;
    // IPv6 on the adapter: no router discovery, no duplicate detection.
    EXPECT_EQ(rig.m.net->ipInterface(rig.tun(), kAfInet6)->DadTransmits, 0u);
    EXPECT_EQ(rig.m.net->ipInterface(rig.tun(), kAfInet6)->RouterDiscoveryBehavior,
              platform::RouterDiscovery::Disabled);
  }
}

// `Table = off` suppresses routes only. The /0 peer still pins the IPv4 metric at 0, and the MTU
// still follows the 1500 physical interface.
TEST(InterfaceWatcher, TableOffSetsEverythingButRoutes) {
  Rig rig(configText("Table = off\n", peer("0.0.0.0/0")));
  rig.configure();
  EXPECT_TRUE(rig.lines("route").empty());
  EXPECT_EQ(rig.lines("address").size(), 2u);
  EXPECT_EQ(rig.lines("dns").size(), 2u);
  EXPECT_EQ(rig.m.net->ipInterface(rig.tun(), kAfInet)->Metric, 0u);
  EXPECT_EQ(rig.m.net->ipInterface(rig.tun(), kAfInet)->NlMtu, 1420u);
}

// A down adapter holding the tunnel's IPv4 address loses it. An up adapter holding fd66::2 keeps
// it, so setting v6 fails and only the IPv4 address reaches the tunnel.
TEST(InterfaceWatcher, StaleAddressesOfDisconnectedAdaptersAreCleanedUp) {
  LogCapture log;
  Rig rig(configText("", peer("10.0.0.0/8")));
  auto old = rig.m.net->addInterface("Velmora (old)", 1420, /*operUp=*/false);
  rig.m.net->addAddress(old, "10.66.0.2/32");
  auto up = rig.m.net->addInterface("Other VPN", 1420, /*operUp=*/true);
  rig.m.net->addAddress(up, "fd66::2/128");
  rig.configure();
  EXPECT_TRUE(log.has("Cleaning up stale address 10.66.0.2/32 from interface \u2018Velmora (old)\u2019"));
  EXPECT_EQ(rig.lines("address"),
            std::vector<std::string>{sformat("address luid=%d 10.66.0.2/32", rig.tun())});
  // An adapter that is up keeps its address; that family stays unset.
  EXPECT_FALSE(log.has("from interface \u2018Other VPN\u2019"));
  EXPECT_TRUE(log.has("Unable to set device v6 configuration: unable to set ips"));
}

// Default-route changes are debounced per family monitor, and only relevant notifications trigger
// a reread of the forward table.
TEST(DefaultRouteMonitor, ABurstOfChangesGivesOneReevaluation) {
  Rig rig(configText("", peer("0.0.0.0/0, ::/0")));
  rig.configure();
  EXPECT_NE(rig.m.net->dump().find("socket-binding v4 index=1 blackhole=false"), std::string::npos);
  // A better physical interface appears.
  auto wifi = rig.m.net->addInterface("Wi-Fi", 1500, true, 5);
  rig.m.net->addRoute("0.0.0.0/0", "198.51.100.1", wifi, 0);
  platform::RouteRow def;
  def.DestinationPrefix = *IPPrefix::parse("0.0.0.0/0");
  platform::RouteRow other;
  other.DestinationPrefix = *IPPrefix::parse("10.0.0.0/8");

  // Changes of other routes do not count.
  int reads = rig.m.net->callCount("GetIpForwardTable2");
  rig.m.net->fireRouteChange(other, NotificationType::AddInstance);
  // 400 ms is well past the 150 ms quiet period, so any re-evaluation would have happened by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.m.net->callCount("GetIpForwardTable2"), reads);

  // Five default-route changes at once: one re-evaluation per family's
  // monitor, 150 ms after the last.
  for (int i = 0; i < 5; ++i) rig.m.net->fireRouteChange(def, NotificationType::AddInstance);
  const auto wifiBinding = sformat("socket-binding v4 index=%d", rig.m.net->indexOf(wifi));
  EXPECT_TRUE(eventually([&] { return rig.m.net->dump().find(wifiBinding) != std::string::npos; }));
  std::this_thread::sleep_for(400ms);
  // Two reads, one per family monitor, rather than five or ten.
  EXPECT_EQ(rig.m.net->callCount("GetIpForwardTable2"), reads + 2);

  // Interface parameter changes count too; their instances coming and going do not.
  rig.m.net->fireInterfaceChange(kAfInet, wifi, NotificationType::DeleteInstance);
  std::this_thread::sleep_for(400ms);
  // Deleting an instance is not a parameter change, so no reread follows.
  EXPECT_EQ(rig.m.net->callCount("GetIpForwardTable2"), reads + 2);
  rig.m.net->fireInterfaceChange(kAfInet, wifi, NotificationType::Parameter);
  // A parameter change reaches both monitors: two more reads.
  EXPECT_TRUE(eventually([&] { return rig.m.net->callCount("GetIpForwardTable2") == reads + 4; }));
}

TEST(DefaultRouteMonitor, HasDefaultRoute) {
  auto peers = [](const std::string& allowed) {
    return FromWgQuickWithUnknownEncoding(std::string("[Interface]\nPrivateKey = ") + kClientPriv + "\n" +
                                              peer(allowed) + peer("10.0.0.0/8", kOtherPub),
                                          "x")
        ->Peers;
  };
  EXPECT_TRUE(hasDefaultRoute(kAfInet, peers("0.0.0.0/0")));
  // Two /1 halves count as a default route in either order.
  EXPECT_TRUE(hasDefaultRoute(kAfInet, peers("128.0.0.0/1, 0.0.0.0/1")));
  EXPECT_FALSE(hasDefaultRoute(kAfInet, peers("0.0.0.0/1")));
  EXPECT_FALSE(hasDefaultRoute(kAfInet, peers("::/0")));
  // The prefix must be exactly the zero network, even though a /0 mask would cover any address.
  EXPECT_FALSE(hasDefaultRoute(kAfInet, peers("0.0.0.1/0")));  // not exactly that network
  EXPECT_TRUE(hasDefaultRoute(kAfInet6, peers("::/0")));
  EXPECT_TRUE(hasDefaultRoute(kAfInet6, peers("::/1, 8000::/1")));
  EXPECT_FALSE(hasDefaultRoute(kAfInet6, peers("0.0.0.0/0")));
  // An unknown family never has a default route.
  EXPECT_FALSE(hasDefaultRoute(0, peers("0.0.0.0/0")));
}

}  // namespace
}  // namespace velmora::awg::testing
