// The connect flows against the real local service on loopback, whose
// workers are scripted per test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "model/domain_map.h"
#include "vpnmanager/local_service_fixture.h"
#include "vpnmanager/vpn_manager.h"

// Used by rerunInOwnNetns to copy this process's environment to the child.
extern char** environ;

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;
using grpcserver::Workers;
using model::AWGTunnelRequest;
using model::EngineRequest;
using model::parseEngineConfig;
using model::ProxiedDomain;
using model::ProxyServer;
using model::SafeDomainMap;
using testing::LocalService;

constexpr auto kWait = 10s;  // upper bound for anything that must happen

const char* kEngineConfig = R"({
  "log": {"loglevel": "warning"},
  "routing": {"domainStrategy": "AsIs", "rules": []},
  "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks", "settings": {"udp": true}}],
  "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "vless.example",
    "port": 443, "users": [{"id": "00000000-0000-0000-0000-000000000000", "encryption": "none",
    "flow": "xtls-rprx-vision", "level": 0}]}]}}],
  "dns": {"servers": [], "queryStrategy": ""}
})";

// Builds a server record from JSON. A null vless leaves out the "vless" key, giving a record
// without proxy configuration. A parse failure is reported by EXPECT_TRUE, but the following
// dereference assumes success.
std::shared_ptr<ServerRuntime> makeServer(const std::string& endpoint, const char* vless = kEngineConfig) {
  nlohmann::json j = {{"endpoint", endpoint},
                      {"flag", "NL"},
                      {"name", "Amsterdam 1"},
                      {"dns1", "10.8.0.1"},
                      {"ipv4", "10.8.0.2/32"},
                      {"client_config", "[Interface]\nPrivateKey = test\n"},
                      {"ipc_commands", "replace_peers=true\n"}};
  if (vless) j["vless"] = nlohmann::json::parse(vless);
  auto s = model::Vpnserver::fromJson(j);
  EXPECT_TRUE(s) << s.error().message();
  return std::make_shared<ServerRuntime>(std::move(**s));
}

// An AmneziaWG record whose endpoint address the controller has cached, as
// it does from the settings before any connect.
std::shared_ptr<ServerRuntime> makeCachedServer() {
  auto s = makeServer("vpn.example:51820");
  s->SetServerIPv4("127.0.0.1");
  return s;
}

// Loopback only, with no resolvers at all: a name never resolves and
// nothing leaves the machine.
ConnectSettings loopbackOnly() {
  return {{}, {"https://127.0.0.1/dns-query", "127.0.0.1"}};
}

class ConnectFlows : public ::testing::Test {
protected:
  static std::optional<VPNState> nextEvent(VPNManager& m, Clock::duration within = kWait) {
    // Waits up to within for the next state published on StateAdv; the optional is empty when the
    // deadline passes.
    ScopedContext c(Context::background(), within);
    return m.StateAdv.recv(c.ctx());
  }
  // No event arrives within a short while.
  static void expectQuiet(VPNManager& m) {
    // gtest builds the streamed message only when the expectation fails, so ev->State is read only
    // when an event did arrive.
    auto ev = nextEvent(m, 300ms);
    EXPECT_FALSE(ev) << "unexpected event " << ev->State;
  }
  static bool waitTasksDone(VPNManager& m) {
    // Polls every 5 ms until the manager has no running task, giving up after kWait.
    for (auto until = Clock::now() + kWait; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (m.tasks().running() == 0) return true;
    }
    return false;
  }
};

TEST_F(ConnectFlows, AwgConnectingThenOnGivesOneOnAndCancelGivesOneOff) {
  std::mutex mu;
  AWGTunnelRequest seen;
  Workers w;
  // Runs on the service's thread: it records the request under mu, streams "connecting" and
  // "awg-on", then blocks until the call's context ends.
  w.ConnectAmneziaWireGuard = [&](const Context& ctx, const AWGTunnelRequest& req, Chan<std::string>& st) {
    {
      std::lock_guard lk(mu);
      seen = req;
    }
    st.send("connecting", ctx);
    st.send("awg-on", ctx);
    ctx.wait();
    st.send("awg-off", ctx);  // the call has ended: dropped by the service
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m(loopbackOnly());
  auto server = makeCachedServer();
  auto [ctx, cancel] = withCancel(Context::background());

  // The exclusion lists must reach the worker unchanged in the request, as checked below.
  ASSERT_TRUE(ConnectAWG(server, ctx, m, svc.client(), false, {"192.0.2.0/24"}, {"2001:db8::/32"}));
  auto on = nextEvent(m);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->State, "on");
  EXPECT_EQ(on->Protocol, "VPN v1");
  // StateInfo joins the record's flag and name: "NL" and "Amsterdam 1" give "NL Amsterdam 1".
  EXPECT_EQ(on->StateInfo, "NL Amsterdam 1");
  EXPECT_EQ(on->ConnectingVpnServer, server);
  EXPECT_TRUE(server->AWGConnected);
  EXPECT_TRUE(m.ConnectedStatus);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.clientConfig, "[Interface]\nPrivateKey = test\n");
    EXPECT_EQ(seen.serverIPv4, "127.0.0.1");
    EXPECT_EQ(seen.excludeCidrIPv4, std::vector<std::string>{"192.0.2.0/24"});
    EXPECT_EQ(seen.excludeCidrIPv6, std::vector<std::string>{"2001:db8::/32"});
  }
  // "connecting" came before "awg-on" but produced no event of its own, and nothing follows the
  // single "on".
  expectQuiet(m);

  // Cancelling the caller's context must yield exactly one "off", clear AWGConnected and
  // ConnectedStatus, and leave no task blocked.
  cancel();
  auto off = nextEvent(m);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "off");
  EXPECT_EQ(off->Protocol, "VPN v1");
  EXPECT_EQ(off->StateInfo, "");
  EXPECT_FALSE(server->AWGConnected);
  EXPECT_FALSE(m.ConnectedStatus);
  EXPECT_TRUE(waitTasksDone(m)) << "a connect task is still blocked";
  expectQuiet(m);
}

TEST_F(ConnectFlows, AwgCancelWhileTheServiceStreamsGivesExactlyOneOff) {
  Workers w;
  // After "awg-on" the worker sends "connecting" nonstop until cancelled, so the cancel lands
  // while messages are still flowing; exactly one "off" must still result.
  w.ConnectAmneziaWireGuard = [](const Context& ctx, const AWGTunnelRequest&, Chan<std::string>& st) {
    st.send("awg-on", ctx);
    while (!ctx.done()) st.send("connecting", ctx);  // keeps the stream busy until cancelled
    st.send("awg-off", ctx);
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m(loopbackOnly());
  auto server = makeCachedServer();
  auto [ctx, cancel] = withCancel(Context::background());
  ASSERT_TRUE(ConnectAWG(server, ctx, m, svc.client(), false, {}, {}));
  ASSERT_EQ(nextEvent(m)->State, "on");
  // The pause lets the busy stream run before the cancel.
  std::this_thread::sleep_for(50ms);
  cancel();
  auto off = nextEvent(m);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "off");
  EXPECT_TRUE(waitTasksDone(m));
  expectQuiet(m);
}

TEST_F(ConnectFlows, AwgEndpointThatCannotBeResolvedStartsNothing) {
  // No worker is set and svc.ok() is not checked, because the unresolvable name must stop the
  // connect before any call is made.
  LocalService svc(Workers{});
  VPNManager m(loopbackOnly());
  auto server = makeServer("unresolvable.invalid:51820");
  // The name cannot resolve under loopbackOnly, so ConnectAWG returns an error and starts no task.
  auto r = ConnectAWG(server, Context::background(), m, svc.client(), true, {}, {});
  EXPECT_FALSE(r);
  EXPECT_EQ(m.tasks().running(), 0u);
}

TEST_F(ConnectFlows, AwgStreamThatNeverOpensGoesStraightToOff) {
  // A port that nothing listens on: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto client =
      grpcclient::ServiceClient::create(sformat("127.0.0.1:%d", ntohs(a.sin_port)), {"/nonexistent"});
  ASSERT_TRUE(client);
  VPNManager m(loopbackOnly());
  auto server = makeCachedServer();
  // ConnectAWG still succeeds in starting; the failure to open the stream arrives afterwards as a
  // single "off".
  ASSERT_TRUE(ConnectAWG(server, Context::background(), m, *client, false, {}, {}));
  auto off = nextEvent(m);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "off");
  EXPECT_TRUE(waitTasksDone(m));
}

struct VlessRun {
  // collect is shared with the connect, which reads it while running. disconnected starts true,
  // meaning no earlier connection is still going down. port stays -1 until storePort is called.
  std::shared_ptr<std::atomic<bool>> collect = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> disconnected{true};
  std::atomic<int> port{-1};
  std::function<void(int)> storePort() {
    return [this](int p) { port = p; };
  }
};

TEST_F(ConnectFlows, VlessSecondConnectAfterOffSeesNoStaleOff) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<EngineRequest> requests;
  Workers w;
  // The first engine reports "on" and then fails ("off", which ends the
  // stream); the second one stays up.
  w.StartEngine = [&](const Context& ctx, const EngineRequest& req, Chan<std::string>& st,
                      Chan<std::string>&) -> Result<void> {
    {
      std::lock_guard lk(mu);
      requests.push_back(req);
    }
    // n tells the first engine call, which sends "on" and "off" and returns, from the second,
    // which stays up until cancelled.
    int n = ++calls;
    st.send("on", ctx);
    if (n == 1) {
      st.send("off", ctx);
      return {};
    }
    ctx.wait();
    return {};
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m(loopbackOnly());
  auto server = makeServer("127.0.0.1:443");
  VlessRun run;

  auto [ctx1, cancel1] = withCancel(Context::background());
  ASSERT_TRUE(ConnectVless(server, ctx1, m, false, run.collect, nullptr, run.disconnected, svc.client(),
                           run.storePort(), {}, true, {"192.0.2.0/24"}, {}));
  auto on = nextEvent(m);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->State, "on");
  EXPECT_EQ(on->Protocol, "Proxy");
  auto off = nextEvent(m);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "off");
  cancel1();
  // The port handed to storePort lies in 1080..2080, the range PortRangeHog fills below.
  EXPECT_GE(run.port.load(), 1080);
  EXPECT_LE(run.port.load(), 2080);

  auto [ctx2, cancel2] = withCancel(Context::background());
  // The true argument here makes the connection report "VPN v2" and request withSocksTun, unlike
  // the first connect's "Proxy".
  ASSERT_TRUE(ConnectVless(server, ctx2, m, true, run.collect, nullptr, run.disconnected, svc.client(),
                           run.storePort(), {}, true, {}, {}));
  auto second = nextEvent(m);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, "on") << "a stale off text reached the second connect";
  EXPECT_EQ(second->Protocol, "VPN v2");
  EXPECT_TRUE(server->VLESSConnected);
  cancel2();
  ASSERT_EQ(nextEvent(m)->State, "off");
  EXPECT_TRUE(waitTasksDone(m));

  std::lock_guard lk(mu);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].serverIPv4, "127.0.0.1");
  EXPECT_FALSE(requests[0].withSocksTun);
  EXPECT_TRUE(requests[0].doHealthCheck);
  EXPECT_EQ(requests[0].excludeCidrIPv4, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_TRUE(requests[1].withSocksTun);
  // The configuration sent to the engine must have its inbound port set to the request's port and
  // the outbound address replaced by the endpoint's 127.0.0.1.
  auto sent = parseEngineConfig(requests[0].configJSON);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Inbounds->at(0).Port, std::to_string(requests[0].port));
  EXPECT_EQ(sent->Outbounds->at(0).Settings->Vnext->at(0).Address, "127.0.0.1");
}

TEST_F(ConnectFlows, VlessDomainsFollowTheCollectFlag) {
  Chan<int> proceed;
  Workers w;
  w.StartEngine = [&](const Context& ctx, const EngineRequest&, Chan<std::string>& st,
                      Chan<std::string>& domains) -> Result<void> {
    st.send("on", ctx);
    // Four names arrive while collecting: a.example three times and b.example once. The collector
    // below turns these into a=3 and b=1.
    for (auto d : {"a.example", "a.example", "a.example", "b.example"}) domains.send(d, ctx);
    // The engine waits here until the collector has switched collect off, so c and d are sent
    // after recording has stopped.
    proceed.recv(ctx);
    domains.send("c.example", ctx);
    domains.send("d.example", ctx);
    // Taken only once the domain before it has been written, so the client
    // reads c and d before the "off" below.
    domains.send("sync.example", ctx);
    st.send("off", ctx);
    return {};
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m(loopbackOnly());
  auto server = makeServer("127.0.0.1:443");
  VlessRun run;
  run.collect->store(true);
  SafeDomainMap recorded;

  ASSERT_TRUE(ConnectVless(server, Context::background(), m, false, run.collect, nullptr, run.disconnected,
                           svc.client(), run.storePort(), {}, true, {}, {}));
  auto queue = server->ProxyServer->DomainsChannel;
  ASSERT_TRUE(queue);
  // The controller's collector runs beside its state task: a known name
  // counts once more, a new one is stored. After four names the user stops
  // the recording.
  ScopedContext collecting(Context::background(), kWait);
  std::thread collector([&] {
    for (int i = 0; i < 4; ++i) {
      auto d = queue->recv(collecting.ctx());
      if (!d) return;
      // Increment returns false for a name not yet known, which is then stored with count 1.
      // Traced: a is set to 1, a goes to 2, a goes to 3, b is set to 1.
      if (!recorded.Increment(*d)) recorded.Set(*d, ProxiedDomain{*d, 1, {}});
    }
    // Clearing collect before sending proceed makes the later names arrive with recording already
    // off.
    run.collect->store(false);
    proceed.send(1, collecting.ctx());
  });
  auto on = nextEvent(m);
  auto off = nextEvent(m);
  collector.join();
  ASSERT_TRUE(on && off);
  EXPECT_EQ(on->State, "on");
  EXPECT_EQ(off->State, "off");
  // An empty queue shows that c, d and sync.example, sent after collect went false, were dropped
  // instead of queued.
  EXPECT_FALSE(queue->try_recv());

  auto all = recorded.Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Domain, "a.example");
  EXPECT_EQ(all[0].Count, 3);
  EXPECT_EQ(all[1].Domain, "b.example");
  EXPECT_EQ(all[1].Count, 1);
  EXPECT_TRUE(waitTasksDone(m));
}

// Nobody records for a "VPN v2" connection: with the collect flag on, its
// captured names must not hold back the states that follow them.
TEST_F(ConnectFlows, VpnV2DropsDomainsEvenWhileCollecting) {
  Workers w;
  w.StartEngine = [&](const Context& ctx, const EngineRequest&, Chan<std::string>& st,
                      Chan<std::string>& domains) -> Result<void> {
    st.send("on", ctx);
    // With the true argument the connection is "VPN v2", whose captured names must be dropped even
    // though collect is true; otherwise the stream would block on a queue nobody reads.
    for (auto d : {"a.example", "b.example", "sync.example"}) domains.send(d, ctx);
    st.send("off", ctx);
    return {};
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m;
  auto server = makeServer("127.0.0.1:443");
  VlessRun run;
  run.collect->store(true);

  ASSERT_TRUE(ConnectVless(server, Context::background(), m, true, run.collect, nullptr, run.disconnected,
                           svc.client(), run.storePort(), {}, true, {}, {}));
  auto on = nextEvent(m);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->State, "on");
  EXPECT_EQ(on->Protocol, "VPN v2");
  auto off = nextEvent(m);
  ASSERT_TRUE(off) << "the stream task waited on the domain queue";
  EXPECT_EQ(off->State, "off");
  // Nothing was left on the domain queue.
  EXPECT_FALSE(server->ProxyServer->DomainsChannel->try_recv());
  EXPECT_TRUE(waitTasksDone(m));
}

TEST_F(ConnectFlows, VlessFailuresBeforeAnyStreamReachTheListenerAsOff) {
  struct Case {
    const char* name;
    std::string endpoint;
    const char* vless;
    bool wantPortStored;  // a non-zero port
  };
  const Case cases[] = {
      {"address not resolved", "unresolvable.invalid:443", kEngineConfig, false},
      {"adaptation error", "127.0.0.1:443", R"({"inbounds": [], "outbounds": []})", true},
  };
  std::atomic<int> engines{0};
  Workers w;
  w.StartEngine = [&](const Context&, const EngineRequest&, Chan<std::string>&,
                      Chan<std::string>&) -> Result<void> {
    ++engines;
    return {};
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VPNManager m(loopbackOnly());
    auto server = makeServer(c.endpoint, c.vless);
    VlessRun run;
    auto [ctx, cancel] = withCancel(Context::background());
    // Both failures happen before any engine call, yet ConnectVless returns success and reports a
    // single "off" with Protocol "Proxy".
    ASSERT_TRUE(ConnectVless(server, ctx, m, false, run.collect, nullptr, run.disconnected, svc.client(),
                             run.storePort(), {}, true, {}, {}));
    auto ev = nextEvent(m);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->State, "off");
    EXPECT_EQ(ev->Protocol, "Proxy");
    EXPECT_TRUE(waitTasksDone(m));
    if (c.wantPortStored) {
      // Only the adaptation case has reached port selection, so only it must have stored a port of
      // at least 1080.
      EXPECT_GE(run.port.load(), 1080);
    }
    EXPECT_FALSE(server->VLESSConnected);
    cancel();
  }
  // No case reached StartEngine.
  EXPECT_EQ(engines.load(), 0);
}

// The connect waits for the controller's disconnected flag. An attempt the
// controller abandons meanwhile (or before it ran) stops at once and reports
// nothing: an "off" of its own could reach the controller after the "on" of
// the attempt that replaced it.
TEST_F(ConnectFlows, VlessWaitsForTheDisconnectedFlagAsLongAsItsAttemptLasts) {
  std::atomic<int> engines{0};
  Workers w;
  w.StartEngine = [&](const Context& ctx, const EngineRequest&, Chan<std::string>& st,
                      Chan<std::string>&) -> Result<void> {
    ++engines;
    st.send("on", ctx);
    ctx.wait();
    return {};
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m(loopbackOnly());
  auto server = makeServer("127.0.0.1:443");
  VlessRun run;
  for (bool whileWaiting : {false, true}) {
    SCOPED_TRACE(whileWaiting ? "cancelled while waiting for the flag" : "cancelled before it ran");
    // Traced: whileWaiting false sets the flag true, so the connect need not wait, but its context
    // is already cancelled. whileWaiting true leaves the flag false, so the connect waits and is
    // cancelled while waiting. Neither may emit an event or start an engine.
    run.disconnected = !whileWaiting;  // the previous connection is still going down
    auto [ctx, cancel] = withCancel(Context::background());
    if (!whileWaiting) cancel();
    ASSERT_TRUE(ConnectVless(server, ctx, m, false, run.collect, nullptr, run.disconnected, svc.client(),
                             run.storePort(), {}, true, {}, {}));
    if (whileWaiting) cancel();
    EXPECT_TRUE(waitTasksDone(m));
    expectQuiet(m);
  }
  // The attempt that replaces them waits for the flag, then connects: its
  // "on" is the first event.
  run.disconnected = false;
  auto [ctx, cancel] = withCancel(Context::background());
  ASSERT_TRUE(ConnectVless(server, ctx, m, false, run.collect, nullptr, run.disconnected, svc.client(),
                           run.storePort(), {}, true, {}, {}));
  // With the flag still false the attempt waits: no event, and no engine call yet.
  expectQuiet(m);
  EXPECT_EQ(engines.load(), 0);
  // Setting the flag releases the waiting attempt, which then starts the engine and reports "on".
  run.disconnected = true;
  auto on = nextEvent(m);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->State, "on");
  // The connect reads the flag but does not reset it.
  EXPECT_TRUE(run.disconnected);  // left set
  EXPECT_EQ(engines.load(), 1);
  cancel();
  auto off = nextEvent(m);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "off");
  EXPECT_TRUE(waitTasksDone(m));
}

// Holds every free port of 1080 to 2080 on 127.0.0.1 while it lives.
class PortRangeHog {
public:
  // Each port that binds and listens stays open in fds_ until destruction. A port that fails to
  // bind is already taken elsewhere, so the whole range ends up unavailable either way.
  PortRangeHog() {
    for (int p = 1080; p <= 2080; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
        fds_.push_back(fd);
      } else {
        ::close(fd);  // taken by someone else: just as good
      }
    }
  }
  ~PortRangeHog() {
    for (int fd : fds_) ::close(fd);
  }

private:
  std::vector<int> fds_;
};

// Set only in the child started by rerunInOwnNetns, telling the test to run its body instead of
// rerunning itself.
constexpr const char* kInOwnNetns = "VELMORA_TEST_IN_OWN_NETNS";

// The loopback interface of a new network namespace starts down. This reads its flags and sets
// IFF_UP, returning false if either ioctl fails, for example without the needed privilege.
bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 bytes keeps the last byte of the zero-initialised name as its
  // terminator.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Runs one test of this binary again inside a network namespace of its own
// (as root, or as the owner of a new user namespace), so holding a whole port
// range disturbs no other program. Empty when no namespace could be made.
std::optional<int> rerunInOwnNetns(const std::string& testName) {
  // The child runs this same test binary, with a filter so only the named test runs.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + testName;
  // "-n" makes only a network namespace, which needs root. "-rn" also makes a user namespace
  // mapped to root, so an unprivileged user can be tried second.
  for (const char* flags : {"-n", "-rn"}) {
    std::vector<std::string> args = {"unshare", flags, exe, filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // The marker in the child's environment makes the test run its body instead of recursing.
    env.push_back(std::string(kInOwnNetns) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // If unshare cannot be spawned at all, no namespace is available and the caller skips.
    if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    int status = 0;
    auto until = Clock::now() + 60s;
    // Polls every 10 ms. After 60 seconds the child is killed and 124 returned; a child that ends
    // without a normal exit gives 128.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 124;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(status)) return 128;
    if (WEXITSTATUS(status) == 77) continue;  // this kind of namespace is not allowed here
    return WEXITSTATUS(status);
  }
  // Both kinds of namespace were refused, so the result is empty.
  return std::nullopt;
}

TEST_F(ConnectFlows, AllPortsTakenReturnsTheScanErrorAndOnlyTheMendedOff) {
  // In the outer run the test only reruns itself inside a namespace and turns the child's exit
  // status into its own result.
  if (!std::getenv(kInOwnNetns)) {
    auto rc = rerunInOwnNetns("ConnectFlows.AllPortsTakenReturnsTheScanErrorAndOnlyTheMendedOff");
    if (!rc) GTEST_SKIP() << "no network namespace available";
    if (*rc == 77) GTEST_SKIP() << "no network namespace available";
    EXPECT_EQ(*rc, 0) << "the run inside its own network namespace failed (its output is above)";
    return;
  }
  // Exit status 77 tells the parent that this kind of namespace cannot be used, so it tries the
  // next kind or skips.
  if (!bringLoopbackUp()) std::exit(77);
  logging::setLevel(logging::Level::Warning);  // one line per taken port otherwise

  std::atomic<int> engines{0};
  Workers w;
  w.StartEngine = [&](const Context&, const EngineRequest&, Chan<std::string>&,
                      Chan<std::string>&) -> Result<void> {
    ++engines;
    return {};
  };
  LocalService svc(w);
  ASSERT_TRUE(svc.ok());
  VPNManager m(loopbackOnly());
  auto server = makeServer("127.0.0.1:443");
  // InitProxyServer creates server->ProxyServer, which ConnectFirst takes directly.
  InitProxyServer(*server);
  // From here every port of 1080..2080 is held, so the port scan finds none.
  PortRangeHog hog;

  Chan<std::string> unused;
  auto session = m.sessions().begin(&unused, unused, "off");
  auto r = ConnectFirst(server->ProxyServer, Context::background(), m, session, "127.0.0.1", false, nullptr,
                        nullptr, svc.client(), {}, {}, {});
  // Called directly, ConnectFirst returns the scan's error with port 0 and no streams opened.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "only 0 free ports found, 1 required");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.streams, 0);

  VlessRun run;
  // Through ConnectVless the same failure reaches the listener as exactly one "off", storePort
  // receives 0, and no engine is started.
  ASSERT_TRUE(ConnectVless(server, Context::background(), m, false, run.collect, nullptr, run.disconnected,
                           svc.client(), run.storePort(), {}, true, {}, {}));
  auto ev = nextEvent(m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->State, "off");
  EXPECT_EQ(run.port.load(), 0);
  expectQuiet(m);
  EXPECT_EQ(engines.load(), 0);
}

TEST_F(ConnectFlows, ProxyServerIsBuiltFromTheRecord) {
  auto with = makeServer("127.0.0.1:443");
  auto p = GetProxyServer(*with);
  ASSERT_TRUE(p);
  // Repeated calls return the same pointer, so the proxy server is built from the record only
  // once.
  EXPECT_EQ(p, GetProxyServer(*with));  // built once
  EXPECT_EQ(p->Name, "Amsterdam 1");
  ASSERT_EQ(p->Configs.size(), 1u);
  EXPECT_EQ(p->Configs[0].Type, "vless (reality)");
  EXPECT_EQ(p->Configs[0].Client.size(), 4u);
  ASSERT_TRUE(p->Configs[0].Config);
  EXPECT_TRUE(p->DomainsChannel);
  p->Connected = true;
  // Disconnect clears the Connected flag.
  Disconnect(*p);
  EXPECT_FALSE(p->Connected);

  auto without = makeServer("127.0.0.1:443", nullptr);
  // A record without a "vless" configuration yields no proxy server.
  EXPECT_FALSE(GetProxyServer(*without));
}

// The connected flag is written by the connect tasks and read by the window
// and the tray; a thread sanitizer sees a plain flag race here.
TEST_F(ConnectFlows, ProxyConnectedFlagIsSharedBetweenTasks) {
  auto p = GetProxyServer(*makeServer("127.0.0.1:443"));
  ASSERT_TRUE(p);
  const std::string off = p->NamePretty();
  std::atomic<bool> stop{false};
  // The writer flips Connected 20000 times, alternating Disconnect with a direct set, while this
  // thread keeps reading NamePretty. Every name read must be either the plain name or the plain
  // name followed by " ✅".
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      if (i % 2) {
        Disconnect(*p);
      } else {
        p->Connected = true;
      }
    }
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    auto name = p->NamePretty();
    bad += name != off && name != off + " ✅";
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  // A copy carries the Connected value of the original.
  ProxyServer copy = *p;  // decoding and copies keep working
  EXPECT_EQ(copy.Connected, p->Connected);
}

}  // namespace
}  // namespace velmora::vpnmanager
