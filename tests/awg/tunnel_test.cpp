// The tunnel's bring-up, reports and teardown on a fake machine: the order of
// the steps, every failure of the failure table, and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "awg/fixtures.h"
#include "base/format.h"
#include "vpnmanager/awg/tunnel.h"

namespace velmora::awg::testing {
namespace {

using namespace std::chrono_literals;

// The address the fake resolver gives vpn.example. It is also passed as the server, whose host
// route is removed at teardown.
constexpr const char* kServer = "203.0.113.7";

// interfaceExtra goes at the end of [Interface], before [Peer], for keys such as Jc and S1.
std::string tunnelConfig(const std::string& interfaceExtra = "") {
  return std::string("[Interface]\nPrivateKey = ") + kClientPriv +
         "\nAddress = 10.66.0.2/32, fd66::2/128\nDNS = 10.66.0.1\n"
         "PreUp = echo pre-up\nPostUp = echo post-up\nPreDown = echo pre-down\nPostDown = echo post-down\n" +
         interfaceExtra + "[Peer]\nPublicKey = " + kServerPub +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example:51820\n";
}

struct TunnelRig {
  PhysicalMachine pm;
  std::string before;
  Tunnel tunnel;
  // With capacity 1, only one report waits at a time, and reports() drains what is pending without
  // blocking.
  Chan<std::string> state{1};  // as the service's stream gives it

  TunnelRig()
      : before(pm.m.net->dump()),
        tunnel(pm.m.platform(), std::make_shared<Routes>(pm.m.net),
               Tunnel::Options{std::chrono::milliseconds(1)}) {
    pm.m.resolver->set("vpn.example", {*IPAddress::parse(kServer)});
  }
  void run(const Context& ctx, const std::string& config) {
    // The arguments are the context, the config text, the report channel, the server address, and
    // the IPv4 and IPv6 exclude lists.
    tunnel.ConnectAmneziaWireGuard(ctx, config, state, kServer, {"198.51.100.0/24"}, {"2001:db8:ff::/48"});
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    while (auto s = state.try_recv()) out.push_back(*s);
    return out;
  }
  // Position of the first journal entry starting with `prefix`, or -1.
  long at(const std::string& prefix) const {
    auto j = pm.m.net->journal();
    auto it = std::find_if(j.begin(), j.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    return it == j.end() ? -1 : it - j.begin();
  }
};

TEST(Tunnel, ComesUpReportsAndTearsDownInReverse) {
  LogCapture log;
  TunnelRig rig;
  auto [ctx, cancel] = withCancel(Context::background());
  // run lasts until ctx is cancelled, so it runs on its own thread while this one waits up to 10 s
  // for the first report.
  std::thread worker([&, ctx = ctx] { rig.run(ctx, tunnelConfig()); });
  auto up = rig.state.recv(withTimeout(Context::background(), 10s).first);
  ASSERT_EQ(up.value_or("(none)"), "awg-on") << log.all();
  // The exclude-route line may come after awg-on, so it is polled rather than checked once.
  ASSERT_TRUE(eventually([&] { return log.has("installExcludeRoutes: installed 2 routes"); })) << log.all();

  const auto dump = rig.pm.m.net->dump();
  // luid 4098 is the tunnel adapter, added after Ethernet. Its default route has no next hop.
  for (const char* want :
       {"route 198.51.100.0/24 via 192.0.2.1 luid=4097 metric=5 proto=3",
        "route 2001:db8:ff::/48 via 2001:db8:1::1 luid=4097 metric=5 proto=3",
        "route 0.0.0.0/0 via 0.0.0.0 luid=4098 metric=0 proto=3", "address luid=4098 10.66.0.2/32",
        "socket-binding v4 index=1 blackhole=false", "socket-binding v6 index=1 blackhole=false"}) {
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  }
  ASSERT_EQ(rig.pm.m.wireguard->applied().size(), 1u);
  EXPECT_NE(rig.pm.m.wireguard->applied()[0].find("endpoint=203.0.113.7:51820\n"), std::string::npos);
  for (const char* line : {"[Velmora] ", "Using Wintun/0.14", "Startup complete"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  // Scripts are off unless the administrator allows them; PreDown never runs.
  EXPECT_TRUE(
      log.has("Skipping execution of script, because dangerous script execution is safely disabled: "
              "`echo pre-up`"));
  EXPECT_TRUE(rig.pm.m.scripts->runs().empty());

  // The bring-up order.
  const char* order[] = {"CreateAdapter Velmora {",
                         "DropPrivileges",
                         "CreateDevice Velmora",
                         "ListenUAPI Velmora",
                         "IpcSet",
                         "DeviceUp",
                         "SetIPAddresses luid=4098",
                         "CreateIpForwardEntry2 198.51.100.0/24"};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LT(rig.at(order[i - 1]), rig.at(order[i])) << order[i - 1] << " before " << order[i];
  }

  // Cancelling ends run, which reports awg-off and tears down. recv already took awg-on, so only
  // awg-off is pending.
  cancel();
  worker.join();
  EXPECT_EQ(rig.reports(), std::vector<std::string>{"awg-off"});
  EXPECT_TRUE(log.has("Stopping tunnel"));
  EXPECT_EQ(log.count("Skipping execution of script"), 3u);  // PreUp, PostUp, PostDown
  // The teardown order, and nothing left.
  const char* down[] = {"DeleteIpForwardEntry2 198.51.100.0/24",
                        "FlushRoutes luid=4098 v4",
                        "CloseUAPI",
                        "CloseDevice",
                        "CloseAdapter Velmora",
                        "route delete 203.0.113.7"};
  for (std::size_t i = 1; i < std::size(down); ++i) {
    EXPECT_LT(rig.at(down[i - 1]), rig.at(down[i])) << down[i - 1] << " before " << down[i];
  }
  EXPECT_EQ(rig.pm.m.net->dump(), rig.before);
  EXPECT_EQ(rig.pm.m.net->liveRegistrations(), 0u);
}

TEST(Tunnel, EveryFailureReportsAsItShouldAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(TunnelRig&)> arrange;
    std::string config;
    std::vector<std::string> reports;
    std::string logLine;
    std::vector<std::string> present, absent;  // journal entries (prefixes)
    bool postDownRuns = false;
  };
  // Turns scripts on and makes the named command exit with code, producing no output lines.
  auto allowScripts = [](const std::string& failing, int code) {
    return [=](TunnelRig& r) {
      r.pm.m.scripts->setAllowed(true);
      r.pm.m.scripts->script(failing, {}, code);
    };
  };
  // reports lists the exact channel contents, while the present and absent prefixes show how far
  // bring-up got. With scripts allowed, PostDown runs when the failure comes after CreateDevice
  // (UAPI listener, PostUp), but not when PreUp fails.
  const Case cases[] = {
      {"unparseable",
       nullptr,
       "[Interface]\nAddress = x\n",
       {},
       "Failed to load configuration",
       {"route delete"},
       {"CreateAdapter"}},
      {"endpoint does not resolve",
       [](TunnelRig& r) { r.pm.m.resolver->set("vpn.example", {}); },
       tunnelConfig(),
       {},
       "Failed to resolve DNS names: unable to resolve vpn.example",
       {"route delete"},
       {"CreateAdapter"}},
      {"adapter never created",
       [](TunnelRig& r) { r.pm.m.tun->failCreates(5); },
       tunnelConfig(),
       {"awg-off"},
       "Failed to create Wintun interface after retries: Error creating interface",
       {"route delete"},
       {"CreateAdapter", "CreateDevice"}},
      {"PreUp fails",
       allowScripts("echo pre-up", 1),
       tunnelConfig(),
       {},
       "Command error exit status: 1",
       {"CloseAdapter", "route delete"},
       {"CreateDevice", "DropPrivileges"}},
      {"privileges not dropped",
       [](TunnelRig& r) { r.pm.m.security->failDrop(true); },
       tunnelConfig(),
       {},
       "Failed to drop privileges",
       {"CloseAdapter"},
       {"CreateDevice"}},
      {"UAPI listener",
       [](TunnelRig& r) {
         r.pm.m.scripts->setAllowed(true);
         r.pm.m.wireguard->failCalls({"listenUAPI"});
       },
       tunnelConfig(),
       {},
       "Failed to listen on uapi socket: Access is denied.",
       {"CloseDevice", "CloseAdapter"},
       {"IpcSet", "DeviceUp"},
       true},
      {"AmneziaWG fields on plain WireGuard",
       [](TunnelRig& r) { r.pm.m.wireguard->setPlainWireGuard(true); },
       tunnelConfig("Jc = 4\nS1 = 15\n"),
       {},
       "wireguard-go cannot obfuscate the tunnel",
       {"CloseDevice"},
       {"IpcSet", "DeviceUp"}},
      {"PostUp fails",
       allowScripts("echo post-up", 2),
       tunnelConfig(),
       {},
       "Command error exit status: 2",
       {"DeviceUp", "SetIPAddresses", "CloseUAPI", "CloseDevice"},
       {"CreateIpForwardEntry2"},
       true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TunnelRig rig;
    if (c.arrange) c.arrange(rig);
    // A bug that let the tunnel come up would wait for the cancel: 10 s at most.
    rig.run(withTimeout(Context::background(), 10s).first, c.config);
    EXPECT_EQ(rig.reports(), c.reports) << c.name;
    EXPECT_TRUE(log.has(c.logLine)) << c.name << "\n" << log.all();
    for (const auto& p : c.present) EXPECT_GE(rig.at(p), 0) << c.name << ": " << p;
    for (const auto& p : c.absent) EXPECT_EQ(rig.at(p), -1) << c.name << ": " << p;
    const auto runs = rig.pm.m.scripts->runs();
    EXPECT_EQ(
        std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.command == "echo post-down"; }),
        c.postDownRuns)
        << c.name;
    // Whichever step failed, the routes, addresses and registrations must all be back at their
    // starting state.
    EXPECT_EQ(rig.pm.m.net->dump(), rig.before) << c.name;
    EXPECT_EQ(rig.pm.m.net->liveRegistrations(), 0u) << c.name;
  }
}

TEST(Tunnel, AdapterCreationIsRetriedWithTheSameGUID) {
  LogCapture log;
  TunnelRig rig;
  // After four failed creates, the fifth and last attempt succeeds. The log numbers attempts 2 to
  // 5 out of 5.
  rig.pm.m.tun->failCreates(4);
  // Cancelled at once: the bring-up still runs to its end, its reports are
  // not waited on, and the teardown removes everything.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  rig.run(ctx, tunnelConfig());
  auto guids = rig.pm.m.tun->requestedGUIDs();
  ASSERT_EQ(guids.size(), 5u);
  EXPECT_TRUE(std::all_of(guids.begin(), guids.end(), [&](const auto& g) { return g == guids[0]; }));
  for (int attempt = 2; attempt <= 5; ++attempt) {
    EXPECT_TRUE(
        log.has(sformat("Retrying Wintun creation (attempt %d/5): Error creating interface", attempt)));
  }
  EXPECT_TRUE(log.has("Startup complete"));
  EXPECT_EQ(rig.reports(), std::vector<std::string>{"awg-on"});  // the one pending report the queue holds
  EXPECT_EQ(rig.pm.m.net->dump(), rig.before);
}

TEST(Tunnel, ScriptsRunWhenAllowedWithTheirOutputLogged) {
  LogCapture log;
  TunnelRig rig;
  rig.pm.m.scripts->setAllowed(true);
  rig.pm.m.scripts->script("echo pre-up", {"first line", "second line"}, 0);
  rig.pm.m.security->failDrop(true);  // ends the bring-up right after PreUp
  rig.run(Context::background(), tunnelConfig());
  EXPECT_TRUE(log.has("Executing: `echo pre-up`"));
  EXPECT_TRUE(log.has("cmd> first line"));
  EXPECT_TRUE(log.has("cmd> second line"));
  auto runs = rig.pm.m.scripts->runs();
  ASSERT_EQ(runs.size(), 1u);
  // The script's environment holds only the tunnel name.
  EXPECT_EQ(runs[0].env, std::vector<std::string>{"AMNEZIAWG_TUNNEL_NAME=Velmora"});
}

}  // namespace
}  // namespace velmora::awg::testing
