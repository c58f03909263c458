// The velmora executable in its run modes, and the service as a real process
// on loopback: token, restart by replacement, signals, single instance.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "grpcserver/auth.h"
#include "grpcserver/client.h"
#include "integration/proc.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using namespace std::chrono_literals;

// An idle client channel notices the service's graceful stop only when
// gRPC's backup poller runs, every 5 s by default; the product's client is
// never idle (it polls every 100 ms), these tests often are.
const bool kFastBackupPoll = [] {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "50", 1);
  return true;
}();

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class VelmoraProcess : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = tempDir("velmora-it");
    for (const char* d : {"/cfg", "/home", "/tmp"}) std::filesystem::create_directories(dir_ + d);
    port_ = freePort();
    // Loopback-only deployment settings, on a port of this test's own.
    auto cfg =
        nlohmann::json::parse(slurp(std::string(VELMORA_SOURCE_DIR) + "/scripts/loopback.deploy.json"));
    cfg["ServicePort"] = port_;
    std::ofstream(dir_ + "/deploy.json") << cfg.dump();
    env_ = {{"VELMORA_DEPLOY", dir_ + "/deploy.json"},
            {"XDG_CONFIG_HOME", dir_ + "/cfg"},
            {"HOME", dir_ + "/home"},
            {"TMPDIR", dir_ + "/tmp"},
            {"VELMORA_LOG_LEVEL", "debug"}};
  }
  void TearDown() override {
    procs_.clear();
    std::filesystem::remove_all(dir_);
  }

  Proc& run(const std::vector<std::string>& args, const std::string& exe = VELMORA_BIN,
            bool pipeStdin = false) {
    procs_.push_back(std::make_unique<Proc>(exe, args, env_, dir_, pipeStdin));
    return *procs_.back();
  }
  std::string tokenPath() const { return grpcserver::serviceTokenPath(dir_ + "/cfg"); }
  std::shared_ptr<grpcserver::ServiceClient> client() {
    return *grpcserver::ServiceClient::create(sformat("localhost:%d", port_), tokenPath());
  }
  static Context limit(std::chrono::seconds s = 10s) { return withTimeout(Context::background(), s).first; }
  bool healthy(grpcserver::ServiceClient& c) {
    auto h = c.HealthCheck(limit());
    return h && *h == "ok";
  }
  Proc& startService(const std::vector<std::string>& args = {"--server"}) {
    Proc& p = run(args);
    auto c = client();
    EXPECT_TRUE(eventually([&] { return healthy(*c); })) << p.err();
    return p;
  }

  std::string dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

TEST_F(VelmoraProcess, FlagTable) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string errHas;
  };
  const Case cases[] = {
      {{"--version"}, 0, "Velmora version: 2.8.2\n", ""},
      {{"-version", "-server"}, 0, "Velmora version: 2.8.2\n", ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-server", "--nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"-restart"}, 0, "", ""},  // no service: the failed call is only logged
  };
  for (const auto& c : cases) {
    Proc& p = run(c.args);
    auto st = p.wait();
    ASSERT_TRUE(st) << c.args[0];
    EXPECT_EQ(*st, c.exit) << c.args[0];
    EXPECT_EQ(p.out(), c.out) << c.args[0];
    EXPECT_NE(p.err().find(c.errHas), std::string::npos) << p.err();
  }
  // The version flag won over the server flag: nothing was started.
  EXPECT_FALSE(std::filesystem::exists(tokenPath()));
  EXPECT_FALSE(healthy(*client()));
}

TEST_F(VelmoraProcess, ServerAndRestartFlagsServeWithTheTokenOnly) {
  Proc& svc = startService({"--server", "--restart"});
  EXPECT_EQ(std::filesystem::status(tokenPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto stub = vs::AWG::NewStub(
      grpc::CreateChannel(sformat("127.0.0.1:%d", port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  vs::EchoResponse e;
  EXPECT_EQ(stub->HealthCheck(&c, vs::Empty(), &e).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // A second service on the same port cannot listen.
  Proc& second = run({"--server"});
  EXPECT_EQ(second.wait(), std::optional<int>(1));
  EXPECT_NE(second.err().find("failed to listen"), std::string::npos) << second.err();

  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), std::optional<int>(0));
  EXPECT_NE(svc.err().find("Shutting down due to signal"), std::string::npos);
}

TEST_F(VelmoraProcess, RestartWithoutStreamReplacesTheProcess) {
  Proc& svc = startService({"--server", "-version=false"});
  std::string before = slurp(tokenPath());
  auto c = client();
  // The restart mode, with the token of the user who started the service.
  Proc& restart = run({"--restart"});
  EXPECT_EQ(restart.wait(), std::optional<int>(0));
  EXPECT_EQ(restart.out(), "");
  // Same process, fresh program: a new token once the new instance runs.
  EXPECT_TRUE(eventually([&] { return slurp(tokenPath()) != before && healthy(*c); }));
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(countOf(svc.err(), "Restarting self..."), 1u);
  EXPECT_EQ(countOf(svc.err(), "Running as server"), 2u);
  // The whole argument list came through the replacement.
  std::ifstream cmdline("/proc/" + std::to_string(svc.pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_EQ(args, std::string(VELMORA_BIN) + '\0' + "--server" + '\0' + "-version=false" + '\0');
}

TEST_F(VelmoraProcess, RestartsWhileAStreamIsHeldAreAnsweredAndHappenOnceAfterIt) {
  Proc& svc = startService();
  std::string before = slurp(tokenPath());
  auto c = client();
  auto [streamCtx, cancelStream] = withTimeout(Context::background(), 60s);
  // An empty configuration: the tunnel gives up at once and, as it does for
  // such failures, reports nothing; the stream stays open.
  auto stream = c->ConnectAWGStream(streamCtx, vs::AWGConfiguration());
  ASSERT_TRUE(eventually([&] { return svc.err().find("Failed to load configuration") != std::string::npos; }));

  auto r1 = std::async(std::launch::async, [&] { return c->RestartServer(limit()); });
  auto r2 = std::async(std::launch::async, [&] { return c->RestartServer(limit()); });
  // Both return. A call that reaches the service after it began its
  // graceful stop is refused (unavailable, or cancelled when it came in
  // as the stop began), as any new call then is; one that was in flight is
  // answered. (Both in flight at once: the unit tests.)
  auto a1 = r1.get(), a2 = r2.get();
  EXPECT_TRUE(a1 || a2);
  for (const auto* a : {&a1, &a2}) {
    if (!*a) {
      const std::string& m = a->error().message();
      EXPECT_TRUE(m.find("code = Unavailable") != std::string::npos ||
                  m.find("code = Canceled") != std::string::npos)
          << m;
    }
  }
  // Answered, but the replacement waits for the stream's client.
  EXPECT_EQ(slurp(tokenPath()), before);
  EXPECT_EQ(countOf(svc.err(), "Restarting self..."), 0u);

  cancelStream();
  EXPECT_FALSE(stream->recv());
  EXPECT_TRUE(eventually([&] { return slurp(tokenPath()) != before && healthy(*c); }));
  EXPECT_EQ(countOf(svc.err(), "Restarting self..."), 1u);
}

TEST_F(VelmoraProcess, SignalWithAnOpenTunnelStreamEndsTheService) {
  Proc& svc = startService();
  auto c = client();
  auto stream = c->ConnectAWGStream(limit(60s), vs::AWGConfiguration());
  ASSERT_TRUE(eventually([&] { return svc.err().find("Failed to load configuration") != std::string::npos; }));
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(), std::optional<int>(0)) << svc.err();
  EXPECT_FALSE(stream->recv());
  EXPECT_EQ(stream->status().error_code(), grpc::StatusCode::OK);
}

TEST_F(VelmoraProcess, SecondClientShowsTheFirstAndExits1) {
  const std::string pipe = sformat("\\\\.\\pipe\\velmora_it_%d", ::getpid());
  // A lock file left by a crashed client does not block the first start.
  std::ofstream(dir_ + "/tmp/Velmora.lock") << "stale";
  Proc& first = run({"single-instance", pipe}, VELMORA_DEV_BIN, true);
  ASSERT_TRUE(eventually([&] { return first.out() == "ready\n"; })) << first.err();

  Proc& second = run({"single-instance", pipe}, VELMORA_DEV_BIN, true);
  EXPECT_EQ(second.wait(), std::optional<int>(1));
  EXPECT_TRUE(eventually([&] { return first.out() == "ready\nshow\n"; })) << first.out();

  first.closeStdin();
  EXPECT_EQ(first.wait(), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tmp/Velmora.lock"));
}

}  // namespace
}  // namespace velmora::testing
