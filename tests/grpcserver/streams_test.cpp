// The three streaming methods driven by scripted workers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "grpcserver/harness.h"

namespace velmora::grpcserver {

// The client side of the protocol, which these tests drive.
using namespace grpcclient;
using model::AWGTunnelRequest;
using model::EngineRequest;
using model::MeshNode;
using model::MeshPeerInfo;
namespace {

namespace vs = velmoraserver;
using namespace testing;
using namespace std::chrono_literals;

// What the scripted workers saw.
struct Seen {
  // The mutex guards every field below, and the condition variable is notified after each change
  // made through set.
  std::mutex mu;
  std::condition_variable cv;
  AWGTunnelRequest awg;
  EngineRequest engine;
  bool workerStopped = false;

  // Runs f under the lock and then wakes every waiter. Worker threads record what they observed
  // this way, so waitFor on the test thread rechecks its predicate after each change.
  void set(std::function<void()> f) {
    std::lock_guard lk(mu);
    f();
    cv.notify_all();
  }
  // Returns false if pred still fails after 10 seconds, so a worker that never reaches its end
  // shows up as a failed EXPECT_TRUE and does not block the test forever.
  bool waitFor(std::function<bool()> pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }
};

// The first peer is always reported down and the second follows up, so a test can change the
// node's peer state between reports by flipping up.
class FakeNode final : public MeshNode {
public:
  std::vector<MeshPeerInfo> GetPeers() override {
    return {{"tls://127.0.0.1:1", false}, {"tls://127.0.0.1:2", up.load()}};
  }
  // Atomic because the test thread writes it while the call it opened is still running.
  std::atomic<bool> up{false};
};

class Streams : public ::testing::Test {
protected:
  // Builds a fresh server from the fixture's current workers and manual clock. Tests must assign
  // their worker overrides before calling it. The token is written to a file because the client is
  // created from that file's path.
  void start() {
    dir_ = makeTempDir();
    writeText(dir_ + "/token", kTestToken);
    ServerOptions o;
    o.token = kTestToken;
    o.serviceConfigDir = dir_;
    o.workers = workers;
    o.newTicker = clock.factory();
    svc_ = std::make_unique<server>(o);
    served_ = std::make_unique<Served>(svc_.get());
    client_ = *ServiceClient::create(served_->target(), {dir_ + "/token"});
  }
  // Order matters: stopCalls ends open calls first, the served endpoint is destroyed next, and
  // waitTasks then waits for worker tasks before the server object goes away. The svc_ checks let
  // this run a second time after a test already tore down and reset the server.
  void TearDown() override {
    if (svc_) svc_->stopCalls();
    served_.reset();
    if (svc_) svc_->waitTasks();
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Every worker starts out unavailable, and each test replaces only the ones it uses.
  Workers workers = unavailableWorkers();
  // Tickers created through clock.factory only move when the test calls advance, so the timing of
  // mesh reports is fixed by the test.
  ManualClock clock;
  Seen seen;
  std::string dir_;
  std::unique_ptr<server> svc_;
  std::unique_ptr<Served> served_;
  std::shared_ptr<ServiceClient> client_;
};

// Each state the worker sends reaches the client in order, and the request fields arrive in
// AWGTunnelRequest. After "awg-off" the worker blocks until the call's context ends, so the stream
// must stay open until the client cancels.
TEST_F(Streams, AWGStreamStaysOpenAfterAwgOffUntilTheClientCancels) {
  workers.ConnectAmneziaWireGuard = [this](const Context& ctx, const AWGTunnelRequest& req,
                                           Chan<std::string>& state) {
    seen.set([&] { seen.awg = req; });
    state.send("awg-on", ctx);
    state.send("awg-off", ctx);
    ctx.wait();
    seen.set([&] { seen.workerStopped = true; });
  };
  start();
  vs::AWGConfiguration req;
  req.set_clientconfig("[Interface]\n");
  req.set_serveripv4("127.0.0.9");
  req.add_excludecidripv4("10.0.0.0/8");
  req.add_excludecidripv6("fc00::/7");
  req.set_commands("not passed on");
  // The 20 s deadline is only a backstop; cancel ends the call early.
  auto [ctx, cancel] = withTimeout(Context::background(), 20s);
  auto r = client_->ConnectAWGStream(ctx, req);
  auto m1 = r->recv();
  auto m2 = r->recv();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->state(), "awg-on");
  EXPECT_EQ(m2->state(), "awg-off");
  EXPECT_EQ(seen.awg.clientConfig, "[Interface]\n");
  EXPECT_EQ(seen.awg.serverIPv4, "127.0.0.9");
  EXPECT_EQ(seen.awg.excludeCidrIPv4, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(seen.awg.excludeCidrIPv6, std::vector<std::string>{"fc00::/7"});

  // Another call goes through while the tunnel stream is open.
  ScopedContext hc(Context::background(), 10s);
  auto health = client_->HealthCheck(hc.ctx());
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, "ok");
  // The worker is still blocked in ctx.wait, which shows that "awg-off" did not end the call.
  EXPECT_FALSE(seen.workerStopped);

  // Cancelling ends the stream with CANCELLED and also ends the worker's context, which lets it
  // set workerStopped.
  cancel();
  EXPECT_FALSE(r->recv());
  EXPECT_EQ(r->status().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(seen.waitFor([&] { return seen.workerStopped; }));
}

TEST_F(Streams, AWGReportAfterTheCallEndedIsDroppedAtOnce) {
  // Signals that the worker has started, so the cancel below happens while the worker is blocked.
  std::promise<void> creating;
  workers.ConnectAmneziaWireGuard = [&](const Context& ctx, const AWGTunnelRequest&,
                                        Chan<std::string>& state) {
    creating.set_value();
    ctx.wait();  // still creating the adapter when the call is cancelled
    // Teardown reports "awg-off" and must not wait for a reader that left,
    // whatever context it sends under.
    state.send("awg-on", Context::background());
    state.send("awg-off", Context::background());
    seen.set([&] { seen.workerStopped = true; });
  };
  start();
  auto [ctx, cancel] = withTimeout(Context::background(), 20s);
  auto r = client_->ConnectAWGStream(ctx, vs::AWGConfiguration());
  // Without this wait, cancel could race the worker's start, and the test would not cover a report
  // sent after the call ended.
  ASSERT_EQ(creating.get_future().wait_for(10s), std::future_status::ready);
  cancel();
  EXPECT_FALSE(r->recv());
  EXPECT_EQ(r->status().error_code(), grpc::StatusCode::CANCELLED);
  // Both reports came back instead of waiting for the reader that left.
  EXPECT_TRUE(seen.waitFor([&] { return seen.workerStopped; }));
}

// An engine may capture a name the moment it reports "on"; the name must not
// overtake "on" on the stream (the client collects names only after "on").
TEST_F(Streams, VLESSNameCapturedRightAfterOnNeverOvertakesIt) {
  workers.StartEngine = [](const Context& ctx, const EngineRequest&, Chan<std::string>& state,
                           Chan<std::string>& domains) -> Result<void> {
    // The domain is sent only if send reports that "on" was accepted, and with no gap after it,
    // which gives the two messages the best chance to race.
    if (state.send("on", ctx)) domains.send("first.test", ctx);
    ctx.wait();
    return {};
  };
  start();
  vs::VLESSConfiguration req;
  req.set_dohealthcheck(true);
  // The race is a few instructions wide: many calls give it its chances.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    auto r = client_->ConnectVLESSStream(ctx, req);
    auto a = r->recv();
    auto b = r->recv();
    ASSERT_TRUE(a && b) << i;
    // The three fields are joined into one string so that a failure shows the whole order; b must
    // carry state "domain" and the name.
    ASSERT_EQ(a->state() + " " + b->state() + " " + b->domain(), "on domain first.test") << "call " << i;
    cancel();
    EXPECT_FALSE(r->recv());
  }
}

// The request sets collectdomains to false, yet the engine is expected to receive collectDomains
// true and to send each domain after "on".
TEST_F(Streams, VLESSSendsOnThenEachDomainWhateverTheRequestAsked) {
  std::promise<void> clientSawOn;
  workers.StartEngine = [this, &clientSawOn](const Context& ctx, const EngineRequest& req,
                                             Chan<std::string>& state,
                                             Chan<std::string>& domains) -> Result<void> {
    seen.set([&] { seen.engine = req; });
    state.send("on", ctx);
    // Names are captured once traffic flows, after the client saw "on".
    clientSawOn.get_future().wait_for(10s);
    domains.send("example.test", ctx);
    domains.send("xn--80ak6aa92e.test", ctx);
    ctx.wait();
    seen.set([&] { seen.workerStopped = true; });
    return {};
  };
  start();
  vs::VLESSConfiguration req;
  req.set_vlessconfigjson("{\"inbounds\":[]}");
  req.set_serveripv4("127.0.0.7");
  req.set_port(10808);
  req.set_withsockstun(true);
  req.set_collectdomains(false);
  req.set_dohealthcheck(true);
  req.add_excludecidripv4("192.0.2.0/24");
  auto [ctx, cancel] = withTimeout(Context::background(), 20s);
  auto r = client_->ConnectVLESSStream(ctx, req);
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto m = r->recv();
    ASSERT_TRUE(m) << i;
    got.emplace_back(m->state(), m->domain());
    // The worker is released only after the client has read "on", which matches the order
    // described in the worker.
    if (i == 0) clientSawOn.set_value();
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"on", ""}, {"domain", "example.test"}, {"domain", "xn--80ak6aa92e.test"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(seen.engine.configJSON, "{\"inbounds\":[]}");
  EXPECT_EQ(seen.engine.serverIPv4, "127.0.0.7");
  EXPECT_EQ(seen.engine.port, 10808);
  EXPECT_TRUE(seen.engine.withSocksTun);
  EXPECT_TRUE(seen.engine.collectDomains);
  // The request sets nothing for this field, so it must arrive false.
  EXPECT_FALSE(seen.engine.localDNSIsRunning);
  EXPECT_TRUE(seen.engine.doHealthCheck);
  EXPECT_EQ(seen.engine.excludeCidrIPv4, std::vector<std::string>{"192.0.2.0/24"});
  cancel();
  EXPECT_FALSE(r->recv());
  EXPECT_TRUE(seen.waitFor([&] { return seen.workerStopped; }));
}

// Each case runs against its own server: start builds it, the stream is read until it ends, and
// TearDown removes it before the next case. Even a start error is expected to end the call with
// status OK.
TEST_F(Streams, VLESSEndings) {
  struct Case {
    const char* name;
    std::function<Result<void>(const Context&, Chan<std::string>&)> engine;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"configuration does not load: off, then OK",
       [](const Context& ctx, Chan<std::string>& state) -> Result<void> {
         state.send("off", ctx);
         ctx.wait();  // the service, not the engine, ends the call
         return {};
       },
       {"off"}},
      {"engine fails after on",
       [](const Context& ctx, Chan<std::string>& state) -> Result<void> {
         state.send("on", ctx);
         state.send("off", ctx);
         return {};
       },
       {"on", "off"}},
      {"start error without a report",
       [](const Context&, Chan<std::string>&) -> Result<void> {
         return fail("engine: cannot create instance");
       },
       {}},
  };
  for (const auto& c : cases) {
    // Capturing c by reference holds because TearDown waits for worker tasks before the loop moves
    // on to the next case.
    workers.StartEngine = [&](const Context& ctx, const EngineRequest&, Chan<std::string>& state,
                              Chan<std::string>&) { return c.engine(ctx, state); };
    start();
    ScopedContext ctx(Context::background(), 20s);
    auto r = client_->ConnectVLESSStream(ctx.ctx(), vs::VLESSConfiguration());
    std::vector<std::string> got;
    while (auto m = r->recv()) got.push_back(m->state());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r->status().error_code(), grpc::StatusCode::OK)
        << c.name << ": " << r->status().error_message();
    // This resets svc_ and served_, so the fixture's own TearDown after the test skips the server
    // steps.
    TearDown();
  }
}

// NewNode counts how many nodes are made and always returns the same FakeNode. StartNode records
// the node it was given and blocks until the call ends.
TEST_F(Streams, MeshCallCancelledAfter25SecondsSentExactlyTwoReports) {
  auto node = std::make_shared<FakeNode>();
  std::atomic<int> nodesMade{0};
  workers.NewNode = [&] {
    ++nodesMade;
    return node;
  };
  std::vector<std::shared_ptr<MeshNode>> started;
  workers.StartNode = [&](const Context& ctx, const std::shared_ptr<MeshNode>& n) -> Result<void> {
    seen.set([&] { started.push_back(n); });
    ctx.wait();
    return {};
  };
  start();
  for (int call = 0; call < 2; ++call) {
    auto [ctx, cancel] = withTimeout(Context::background(), 20s);
    auto r = client_->ConnectYggPrivate(ctx);
    // Waits until StartNode has run for this call, so the clock is not advanced before the call is
    // running.
    ASSERT_TRUE(seen.waitFor([&] { return started.size() == static_cast<size_t>(call + 1); }));
    // up is set before each advance so that the report due at that tick shows it: down at 10 s, up
    // at 20 s. The test expects one report per 10 s of clock.
    node->up = false;
    clock.advance(10s);
    auto first = r->recv();
    node->up = true;
    clock.advance(10s);
    auto second = r->recv();
    clock.advance(5s);  // 25 s in all: no third report is due
    cancel();
    auto third = r->recv();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->state());
    EXPECT_TRUE(second->state());
    EXPECT_FALSE(third);
    EXPECT_EQ(r->status().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The second call reused the first call's node record.
  EXPECT_EQ(nodesMade.load(), 1);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], started[1]);
  // The server keeps the node it made after the calls end.
  EXPECT_EQ(svc_->meshNode(), node);
}

TEST_F(Streams, MeshNodeThatCannotStartEndsTheCallWithoutReports) {
  start();  // the unavailable mesh worker fails to start its node
  ScopedContext ctx(Context::background(), 20s);
  auto r = client_->ConnectYggPrivate(ctx.ctx());
  EXPECT_FALSE(r->recv());
  // Failing to start the node ends the call with OK and not with an error status.
  EXPECT_EQ(r->status().error_code(), grpc::StatusCode::OK) << r->status().error_message();
}

// Calling stopCalls ends an open stream with status OK, not CANCELLED, and also ends the worker's
// context so that it returns.
TEST_F(Streams, StopCallsEndsOpenStreamsAndTheirWork) {
  workers.ConnectAmneziaWireGuard = [this](const Context& ctx, const AWGTunnelRequest&,
                                           Chan<std::string>& state) {
    state.send("awg-on", ctx);
    ctx.wait();
    seen.set([&] { seen.workerStopped = true; });
  };
  start();
  ScopedContext ctx(Context::background(), 20s);
  auto r = client_->ConnectAWGStream(ctx.ctx(), vs::AWGConfiguration());
  ASSERT_TRUE(r->recv());
  svc_->stopCalls();  // what the host does on a shutdown signal
  EXPECT_FALSE(r->recv());
  EXPECT_EQ(r->status().error_code(), grpc::StatusCode::OK);
  EXPECT_TRUE(seen.waitFor([&] { return seen.workerStopped; }));
}

}  // namespace
}  // namespace velmora::grpcserver
