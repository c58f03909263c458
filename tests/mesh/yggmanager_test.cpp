// The mesh manager against the real local service on loopback, with a
// scripted mesh node and report ticks driven by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mesh/yggmanager.h"
#include "vpnmanager/local_service_fixture.h"

namespace velmora::mesh {
namespace {

using namespace std::chrono_literals;
using model::MeshNode;
using model::MeshPeerInfo;
using testing::LocalService;

// Upper bound for every wait in these tests: sending a tick, reading a status and each eventually
// poll.
constexpr auto kWait = 10s;

// The service's only peer, whose up state the test flips between ticks to change what the next
// report sees.
class ScriptedNode final : public MeshNode {
public:
  // Read at each report, so a change to up shows only in the report after it.
  std::vector<MeshPeerInfo> GetPeers() override { return {{"tls://127.0.0.1:1", up.load()}}; }
  std::atomic<bool> up{false};
};

class YggManagerTest : public ::testing::Test {
protected:
  // The workers count node starts and stops, and each report waits for a tick the test sends.
  YggManagerTest() {
    grpcserver::Workers w;
    // Every new node is this same shared ScriptedNode, so the test's edits to up reach the node
    // the service runs.
    w.NewNode = [this] { return node; };
    // Counts the start, then blocks until the call's context ends, so nodeStops grows only when
    // the service stops the node.
    w.StartNode = [this](const Context& ctx, const std::shared_ptr<MeshNode>&) -> Result<void> {
      ++nodeStarts;
      ctx.wait();
      ++nodeStops;
      return {};
    };
    // One report per tick the test sends.
    auto ticks = ticks_;
    // The lambdas copy the shared channel pointer rather than capturing this. The duration is
    // ignored, and a report goes out only when recv yields a tick before the context ends.
    svc = std::make_unique<LocalService>(w, [ticks](Clock::duration) {
      return [ticks](const Context& ctx) { return ticks->recv(ctx).has_value(); };
    });
    // Each status written is pushed into statuses_ so nextStatus reads them in order; try_send
    // does not block the settings write.
    statusListener_ =
        settings.StatusString.addListener([this](const std::string& v) { statuses_.try_send(v); });
  }
  // Unhooked before the members go, so no later status write reaches statuses_.
  ~YggManagerTest() override { settings.StatusString.removeListener(statusListener_); }

  // Sends one report once the call is waiting for its tick.
  bool tick() {
    // False when the send does not complete within kWait.
    ScopedContext c(Context::background(), kWait);
    return ticks_->send(1, c.ctx());
  }
  // The next status text written (only changes are seen).
  std::optional<std::string> nextStatus() {
    ScopedContext c(Context::background(), kWait);
    // An empty optional when no new status is written within kWait.
    return statuses_.recv(c.ctx());
  }
  static bool eventually(const std::function<bool()>& cond) {
    // Checks cond every 2 ms until kWait has passed, then once more, so a condition that turns
    // true at the deadline still counts.
    for (auto until = Clock::now() + kWait; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (cond()) return true;
    }
    return cond();
  }

  settings::VelmoraSettings settings;
  std::shared_ptr<ScriptedNode> node = std::make_shared<ScriptedNode>();
  // Changed by the StartNode worker on a service thread and read by the test, hence atomic.
  std::atomic<int> nodeStarts{0}, nodeStops{0};
  // Shared so the report lambdas handed to LocalService can hold their own copy.
  std::shared_ptr<Chan<int>> ticks_ = std::make_shared<Chan<int>>();
  Chan<std::string> statuses_{64};
  // The id from addListener, kept for removeListener.
  std::uint64_t statusListener_ = 0;
  std::unique_ptr<LocalService> svc;
};

TEST_F(YggManagerTest, StartsWithApiV1AndIgnoreYggSendsNothing) {
  ASSERT_TRUE(svc->ok());
  settings.IgnoreYgg.set(true);
  YggManager m(svc->client(), settings);
  // The constructor already writes "api:v1" as the starting status.
  EXPECT_EQ(settings.StatusString.get(), "api:v1");
  m.Connect();
  m.Connect();
  // Neither Connect opens a call while IgnoreYgg is set.
  EXPECT_EQ(m.callsStarted(), 0u);
  EXPECT_FALSE(m.Connected);
  EXPECT_EQ(settings.StatusString.get(), "api:v1");
  EXPECT_EQ(nodeStarts.load(), 0);
}

TEST_F(YggManagerTest, ReportsFollowTheNodeAndStartWhileCallingOpensNoSecondCall) {
  ASSERT_TRUE(svc->ok());
  YggManager m(svc->client(), settings);
  // The constructor's own status write is the first value the listener sees.
  ASSERT_EQ(nextStatus(), "api:v1");
  m.Connect();
  // The node start shows the first call is open before the repeated Connects.
  ASSERT_TRUE(eventually([&] { return nodeStarts == 1; }));
  m.Connect();
  m.Connect();  // taken only after the one before it was handled
  // Both extra Connects were dropped while the first call was running.
  EXPECT_EQ(m.callsStarted(), 1u);

  // Up maps to "api:v2" with Connected true; down maps back to "api:v1" with Connected false.
  node->up = true;
  ASSERT_TRUE(tick());
  EXPECT_EQ(nextStatus(), "api:v2");
  EXPECT_TRUE(m.Connected);
  node->up = false;
  ASSERT_TRUE(tick());
  EXPECT_EQ(nextStatus(), "api:v1");
  EXPECT_FALSE(m.Connected);
  // Reports alone never start the node again.
  EXPECT_EQ(nodeStarts.load(), 1);

  // Disconnect ends the call's context, which releases the blocked StartNode worker and counts one
  // stop.
  m.Disconnect();
  EXPECT_TRUE(eventually([&] { return nodeStops == 1; })) << "the service's node was not stopped";
}

TEST_F(YggManagerTest, IgnoreYggSetDuringACallEndsItAtTheNextReport) {
  ASSERT_TRUE(svc->ok());
  YggManager m(svc->client(), settings);
  ASSERT_EQ(nextStatus(), "api:v1");
  node->up = true;
  m.Connect();
  ASSERT_TRUE(tick());
  ASSERT_EQ(nextStatus(), "api:v2");

  settings.IgnoreYgg.set(true);
  EXPECT_TRUE(m.Connected);  // nothing happens before the next report
  // This report ends the call: the status goes back, Connected clears and the service stops the
  // node.
  ASSERT_TRUE(tick());
  EXPECT_EQ(nextStatus(), "api:v1");
  EXPECT_FALSE(m.Connected);
  EXPECT_TRUE(eventually([&] { return nodeStops == 1; }));
  // Waits until the call is fully gone so that the next Connect is not dropped as a repeat.
  EXPECT_TRUE(eventually([&] { return !m.callRunning(); }));

  // Allowed again: a new call is opened.
  settings.IgnoreYgg.set(false);
  m.Connect();
  EXPECT_TRUE(eventually([&] { return nodeStarts == 2; }));
  EXPECT_EQ(m.callsStarted(), 2u);
}

TEST_F(YggManagerTest, StartWhileAConnectionIsUpIsIgnored) {
  ASSERT_TRUE(svc->ok());
  // A VPN manager that reports a connection makes Connect do nothing, and the status "marker"
  // survives.
  vpnmanager::VPNManager vm;
  vm.ConnectedStatus = true;
  YggManager m(svc->client(), settings);
  m.VpnManager = &vm;
  settings.StatusString.set("marker");
  m.Connect();
  m.Connect();
  EXPECT_EQ(m.callsStarted(), 0u);
  EXPECT_EQ(settings.StatusString.get(), "marker");

  // Once the VPN link is down, the same manager opens its call.
  vm.ConnectedStatus = false;
  m.Connect();
  EXPECT_TRUE(eventually([&] { return nodeStarts == 1; }));
}

TEST_F(YggManagerTest, StopWhileIdleOnlyRewritesTheStatus) {
  ASSERT_TRUE(svc->ok());
  YggManager m(svc->client(), settings);
  settings.StatusString.set("marker");
  // With no call running, each Disconnect only writes "api:v1".
  m.Disconnect();
  m.Disconnect();
  EXPECT_EQ(settings.StatusString.get(), "api:v1");
  EXPECT_EQ(m.callsStarted(), 0u);
}

TEST_F(YggManagerTest, ServiceGoneEndsTheCallAndTheNextConnectOpensANewOne) {
  ASSERT_TRUE(svc->ok());
  YggManager m(svc->client(), settings);
  node->up = true;
  m.Connect();
  ASSERT_TRUE(tick());
  ASSERT_TRUE(eventually([&] { return m.Connected.load(); }));
  svc->stop();  // the stream ends
  // The end of the stream clears both Connected and the running call.
  EXPECT_TRUE(eventually([&] { return !m.Connected.load() && !m.callRunning(); }));
  m.Connect();  // no service now: the call fails and ends by itself
  // The failed attempt still counts as the second started call.
  EXPECT_TRUE(eventually([&] { return m.callsStarted() == 2; }));
  EXPECT_TRUE(eventually([&] { return !m.callRunning(); }));
  EXPECT_FALSE(m.Connected);
  m.Connect();
  // A third call opening shows that the failed second call no longer counts as running.
  EXPECT_TRUE(eventually([&] { return m.callsStarted() == 3; })) << "a failed call was never forgotten";
}

}  // namespace
}  // namespace velmora::mesh
