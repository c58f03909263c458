// Exclude routes on a machine with Windows' routing semantics.
#include <gtest/gtest.h>

#include <thread>

#include "awg/fixtures.h"
#include "base/format.h"
#include "vpnmanager/awg/routes.h"

namespace velmora::awg::testing {
namespace {

using platform::kAfInet;
using platform::kAfInet6;

TEST(ExcludeRoutes, InstallThroughTheGatewayAndRemoveExactlyThem) {
  LogCapture log;
  PhysicalMachine pm;
  const std::string before = pm.m.net->dump();
  Routes routes(pm.m.net);
  auto rows = routes.installExcludeRoutes(
      Context::background(), {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.1", "2001:db8::/32", "172.16.5.4/12"},
      {"2001:db8:aa::/48"});
  ASSERT_EQ(rows.size(), 3u) << log.all();
  const auto dump = pm.m.net->dump();
  // Each route goes through its family's gateway on the Ethernet interface (luid 4097), with
  // metric 5 and protocol 3.
  for (const char* want : {"route 10.0.0.0/8 via 192.0.2.1 luid=4097 metric=5 proto=3",
                           "route 172.16.0.0/12 via 192.0.2.1 luid=4097 metric=5 proto=3",
                           "route 2001:db8:aa::/48 via 2001:db8:1::1 luid=4097 metric=5 proto=3"}) {
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  }
  EXPECT_TRUE(log.has("installExcludeRoutes: starting with 5 IPv4 and 1 IPv6 exclusions"));
  // The levelled log quotes its message, so the %q quotes come escaped.
  EXPECT_TRUE(log.has(R"(installExcludeRoutes: invalid CIDR \"10.0.0.1\": invalid CIDR address: 10.0.0.1)"));
  EXPECT_TRUE(log.has("installExcludeRoutes: add 2001:db8::/32 failed: invalid IPv4 dest: 2001:db8::/32"));
  EXPECT_TRUE(log.has("installExcludeRoutes: family=2 gateway=192.0.2.1 luid=4097"));
  EXPECT_TRUE(log.has("installExcludeRoutes: installed 3 routes"));
  EXPECT_EQ(log.count("10.0.0.0/8"), 0u) << "a duplicate entry is skipped silently";

  routes.removeExcludeRoutes(rows);
  EXPECT_TRUE(log.has("removeExcludeRoutes: deleting 3 routes"));
  // Removing the returned rows restores the table exactly.
  EXPECT_EQ(pm.m.net->dump(), before);
  // Deleting again fails quietly, at debug level, per row.
  routes.removeExcludeRoutes(rows);
  EXPECT_TRUE(log.has("DeleteIpForwardEntry2 (row 2) failed: DeleteIpForwardEntry2 failed: code=1168"));
}

TEST(ExcludeRoutes, AnExistingRouteCountsAsCreated) {
  PhysicalMachine pm;
  Routes routes(pm.m.net);
  pm.m.net->addRoute("10.0.0.0/8", "192.0.2.1", pm.eth, 5);
  auto rows = routes.installExcludeRoutes(Context::background(), {"10.1.2.3/8"}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DestinationPrefix.str(), "10.0.0.0/8");
}

TEST(ExcludeRoutes, GatewayDiscovery) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::uint32_t, bool>>
        table;            // dest, hop, metric, on tunnel
    std::string gateway;  // empty: failure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lowest metric wins",
       {{"0.0.0.0/0", "192.0.2.1", 10, false}, {"0.0.0.0/0", "192.0.2.254", 3, false}},
       "192.0.2.254",
       ""},
      {"equal metrics: first row",
       {{"0.0.0.0/0", "192.0.2.1", 0, false}, {"0.0.0.0/0", "192.0.2.254", 0, false}},
       "192.0.2.1",
       ""},
      {"the tunnel's own default route, without next hop",
       {{"0.0.0.0/0", "192.0.2.1", 25, false}, {"0.0.0.0/0", "0.0.0.0", 0, true}},
       "",
       "default route has unspecified next hop (family 2)"},
      {"no default route",
       {{"10.0.0.0/8", "192.0.2.1", 0, false}},
       "",
       "no default route found for family 2"},
      {"empty table", {}, "", "no routes in forwarding table for family 2"},
  };
  for (const auto& c : cases) {
    platform::fake::FakeTunnelMachine m;
    auto eth = m.net->addInterface("Ethernet");
    auto tun = m.net->addInterface("Velmora");
    for (const auto& [dest, hop, metric, onTunnel] : c.table)
      m.net->addRoute(dest, hop, onTunnel ? tun : eth, metric);
    Routes routes(m.net);
    auto gw = routes.getDefaultGatewayAndLuid(kAfInet);
    if (c.gateway.empty()) {
      ASSERT_FALSE(gw) << c.name;
      EXPECT_EQ(gw.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(gw) << c.name << ": " << gw.error().message();
    EXPECT_EQ(gw->first.str(), c.gateway) << c.name;
    // The gateway comes back with the luid of the interface its route is on.
    EXPECT_EQ(gw->second, eth) << c.name;
  }

  // A family without a usable gateway gets no routes; the other one does.
  LogCapture log;
  platform::fake::FakeTunnelMachine m;
  auto eth = m.net->addInterface("Ethernet");
  m.net->addRoute("0.0.0.0/0", "192.0.2.1", eth, 0);
  Routes routes(m.net);
  // Only an IPv4 default route exists, so family 23 finds no routes and only the IPv4 exclusion is
  // installed.
  EXPECT_EQ(routes.installExcludeRoutes(Context::background(), {"10.0.0.0/8"}, {"2001:db8::/32"}).size(), 1u);
  EXPECT_TRUE(
      log.has("Failed to discover default gateway (family=23): no routes in forwarding table for family 23"));

  // The next GetIpForwardTable2 call fails with code 87, and the error carries that code through.
  m.net->failNext("GetIpForwardTable2", 87);
  auto failed = routes.getDefaultGateway(kAfInet);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "GetIpForwardTable2 failed: code=87 err=injected failure of GetIpForwardTable2");
}

TEST(ExcludeRoutes, CancellingMidListKeepsWhatWasInstalled) {
  LogCapture log;
  PhysicalMachine pm;
  const std::string before = pm.m.net->dump();
  Routes routes(pm.m.net);
  auto [ctx, cancel] = withCancel(Context::background());
  int created = 0;
  // Cancels right after the second route is created. The third IPv4 entry and the IPv6 entry are
  // not added, both families log an abort, and the two rows already made are still returned for
  // removal.
  pm.m.net->onJournal([&, cancel = cancel](const std::string& entry) {
    if (entry.starts_with("CreateIpForwardEntry2") && ++created == 2) cancel();
  });
  auto rows =
      routes.installExcludeRoutes(ctx, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, {"fd00::/8"});
  pm.m.net->onJournal(nullptr);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(log.has("installExcludeRoutes: aborting (family=2): context canceled"));
  EXPECT_TRUE(log.has("installExcludeRoutes: aborting (family=23): context canceled"));
  routes.removeExcludeRoutes(rows);
  EXPECT_EQ(pm.m.net->dump(), before);
}

TEST(ExcludeRoutes, SocksRegistryAndHostRouteRemoval) {
  LogCapture log;
  PhysicalMachine pm;
  const std::string before = pm.m.net->dump();
  Routes routes(pm.m.net);

  // Nothing to do: nothing is touched.
  EXPECT_TRUE(routes.RemoveWGRoutes("", {}, {}));
  EXPECT_TRUE(pm.m.net->journal().empty());

  // The SOCKS tunnel's host route and its exclude routes, installed in the
  // background; the removal waits for the installation to publish.
  pm.m.net->addRoute("198.51.100.9/32", "192.0.2.1", pm.eth, platform::kHostRouteMetric,
                     platform::kProtoNetMgmt);
  routes.BeginSocksExcludesInstall();
  std::thread installer([&] {
    // This delay lets RemoveWGRoutes start first. The dump can only match before if the removal
    // waits for the two routes this thread installs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    routes.InstallExcludeRoutes(Context::background(), {"10.0.0.0/8"}, {"fd00::/8"});
  });
  EXPECT_TRUE(routes.RemoveWGRoutes("198.51.100.9", {"10.0.0.0/8"}, {}));
  installer.join();
  EXPECT_EQ(pm.m.net->dump(), before);
  EXPECT_TRUE(log.has("Executing command:route delete 198.51.100.9"));
  const auto journal = pm.m.net->journal();
  // The two exclude routes are deleted by row. The host route is removed through the route delete
  // command instead.
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [](const std::string& e) { return e.starts_with("DeleteIpForwardEntry2"); }),
            2);

  // A failing route delete makes RemoveWGRoutes return a failure.
  pm.m.net->failNext("RouteDelete", 1);
  auto r = routes.RemoveWGRoutes("198.51.100.9", {}, {});
  EXPECT_FALSE(r);
  EXPECT_TRUE(log.has("Failed to execute command:route delete 198.51.100.9"));
}

// The server's host route goes with the tunnel; a host route to the same
// server that the administrator or the system made stays, ours or not
// beside it.
TEST(ExcludeRoutes, HostRouteRemovalLeavesOtherOwnersRoutes) {
  struct Case {
    const char* name;
    std::uint32_t theirs;  // the protocol of the other owner's route
    std::uint32_t metric;  // and its metric
    bool ours;             // a host route of ours beside it
  };
  const Case cases[] = {
      {"the system's route beside ours", 2, 0, true},
      {"a static route beside ours", 86, 0, true},
      {"the system's route alone", 2, 0, false},
      // Windows gives an administrator's "route add" our protocol; the
      // metric tells the rows apart.
      {"an administrator's route add beside ours", platform::kProtoNetMgmt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalMachine pm;
    pm.m.net->addRoute("198.51.100.9/32", "192.0.2.1", pm.eth, c.metric, c.theirs);
    // before holds only the other owner's route. An equal dump therefore means ours was removed
    // and theirs stayed.
    const std::string before = pm.m.net->dump();
    if (c.ours)
      pm.m.net->addRoute("198.51.100.9/32", "192.0.2.1", pm.eth, platform::kHostRouteMetric,
                         platform::kProtoNetMgmt);
    Routes routes(pm.m.net);
    EXPECT_TRUE(routes.RemoveWGRoutes("198.51.100.9", {}, {}));
    EXPECT_EQ(pm.m.net->dump(), before);
  }
}

}  // namespace
}  // namespace velmora::awg::testing
