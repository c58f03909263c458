/*
 * Tests the free-port search against a run of held and free loopback ports. It also tests the
 * SOCKS5 fetch and the health check by sending requests through a real microsocks process to
 * HttpTestServer instances. The port tests read the search's debug output through the local
 * LogCapture, which replaces the global log sink while it lives. Each Socks5Probe test starts
 * microsocks on an unused port in SetUp and waits for it to listen, and it is skipped when the
 * binary is absent.
 */
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "dnsutils/child_process.h"
#include "vpnmanager/engine_config.h"
#include "vpnmanager/http_test_server.h"
#include "vpnmanager/ports.h"
#include "vpnmanager/probe.h"

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::ChildProcess;
using velmora::testing::HttpTestServer;
using model::EngineConfig;
using model::parseEngineConfig;

// Sets the global level to Debug and collects every line; on destruction the sink is cleared and
// the level set to Info, whatever it was before.
class LogCapture {
public:
  LogCapture() {
    logging::setLevel(logging::Level::Debug);
    logging::setSink([this](std::string_view line) {
      std::lock_guard lk(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::setSink(nullptr);
    logging::setLevel(logging::Level::Info);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Three neighbouring loopback ports: the outer two held, the middle one free.
struct PortRun {
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> low, high;
  // first stays 0 when no free-middle run was found, which every test asserts against before using
  // the layout.
  int first = 0;
  PortRun() {
    // The start is spread by process id, e.g. pid 1234 gives 20000 + 234 * 20 = 24680; each step
    // of 7 tries a fresh triple.
    for (int base = 20000 + (::getpid() % 500) * 20; base < 60000; base += 7) {
      try {
        low.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), base));
        {
          // base+1 is bound only inside this scope, proving it free, and is released as mid is
          // destroyed.
          asio::ip::tcp::acceptor mid(
              io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base + 1)});
        }
        high.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(base + 2)));
        first = base;
        return;
      } catch (const std::system_error&) {
        low.reset();
        high.reset();
      }
    }
  }
};

TEST(FreePorts, ReturnsTheFirstFreePortAndProbesNoFurther) {
  PortRun run;
  ASSERT_NE(run.first, 0);
  LogCapture logs;
  // The range start..start+2 needs one port: start is held and refused, start+1 fills the count,
  // so start+2 is never probed.
  auto ports = GetFindFreePorts(run.first, run.first + 2, 1);
  ASSERT_TRUE(ports.has_value()) << ports.error().str();
  EXPECT_THAT(*ports, ElementsAre(run.first + 1));
  // Only the held first port was refused; the held third one was never tried.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("GetFindFreePortslisten tcp 127.0.0.1:" + std::to_string(run.first)));
}

TEST(FreePorts, TooFewFreePortsIsAnErrorWithNoPorts) {
  PortRun run;
  ASSERT_NE(run.first, 0);
  struct Case {
    int start, end, count;
    std::string want;
  };
  // A single held port yields 0. The full run has only its middle free, so requiring 2 fails with
  // 1. A reversed range scans nothing.
  const Case cases[] = {
      {run.first, run.first, 1, "only 0 free ports found, 1 required"},
      {run.first, run.first + 2, 2, "only 1 free ports found, 2 required"},
      {run.first + 2, run.first, 1, "only 0 free ports found, 1 required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = GetFindFreePorts(c.start, c.end, c.count);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().str(), c.want);
  }
  // Probing does not reserve: the free port can be bound right after.
  auto r = GetFindFreePorts(run.first + 1, run.first + 1, 1);
  ASSERT_TRUE(r.has_value());
  asio::ip::tcp::acceptor again(
      run.io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run.first + 1)});
  EXPECT_TRUE(again.is_open());
}

// Probes through Debian's microsocks, a SOCKS5 server no one here wrote.
class Socks5Probe : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    socksPort_ = velmora::testing::unusedLoopbackPort();
    socks_.emplace(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort_)});
    // Waiting for the listener keeps the first request from reaching the port before microsocks
    // has bound it.
    ASSERT_TRUE(socks_->waitListening("127.0.0.1", socksPort_));
  }
  void TearDown() override { socks_.reset(); }
  void echoHost(const std::string& hostPort) { echoHost_ = hostPort; }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(socksPort_); }

  std::string echoHost_;
  unsigned short socksPort_ = 0;
  std::optional<ChildProcess> socks_;
};

TEST_F(Socks5Probe, FetchesTheBodyWhateverTheStatus) {
  HttpTestServer ok(200), broken(500);
  // Both statuses must yield the body, so the fetch returns what the server sent and leaves
  // judging the status to its callers.
  for (auto* s : {&ok, &broken}) {
    auto body = GetUrlThroughSocks5Proxy(Context::background(), "http://" + s->hostPort() + "/ip", proxy());
    ASSERT_TRUE(body.has_value()) << body.error().str();
    EXPECT_EQ(*body, "127.0.0.1");  // the echo saw the proxy's connection
    EXPECT_THAT(s->lastRequest(), StartsWith("GET /ip HTTP/1.1\r\n"));
  }
}

TEST_F(Socks5Probe, HealthCheckPassesOnA500Echo) {
  HttpTestServer echo(500);
  echoHost(echo.hostPort());
  LogCapture logs;
  // The check passes although the echo answers 500, and its debug line records the echoed body
  // after result:.
  auto r = HealthCheck(Context::background(), socksPort_, echoHost_);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_TRUE(*r);
  EXPECT_EQ(echo.requests(), 1);
  bool logged = false;
  for (const auto& l : logs.lines()) logged |= l.find("HealthCheck result:127.0.0.1") != std::string::npos;
  EXPECT_TRUE(logged);

  // A server's engine configuration as the backend sends it.
  auto config = [](const std::string& inbounds) {
    // Wraps the inbounds in a minimal document; a parse failure is reported, and an empty config
    // returned so the remaining checks still run.
    auto c = parseEngineConfig(R"({"inbounds": )" + inbounds + R"(, "outbounds": []})");
    EXPECT_TRUE(c.has_value()) << c.error().str();
    return c.value_or(EngineConfig{});
  };
  // The config overload takes the SOCKS port from the inbound, given as a string, and sends a
  // second request to the echo.
  auto viaConfig = HealthCheck(
      Context::background(),
      config(sformat(R"([{"listen": "127.0.0.1", "port": "%d", "protocol": "socks"}])", socksPort_)), echoHost_);
  ASSERT_TRUE(viaConfig.has_value()) << viaConfig.error().str();
  EXPECT_EQ(echo.requests(), 2);

  for (const char* inbounds : {"[]", "null"}) {
    auto none = HealthCheck(Context::background(), config(inbounds), echoHost_);
    ASSERT_FALSE(none.has_value()) << inbounds;
    EXPECT_TRUE(none.error().is(ErrNoInbounds()));
    EXPECT_EQ(none.error().str(), "no inbounds configured");
  }
  // An unparseable port fails before any connection is made, which the unchanged count of 2
  // confirms.
  EXPECT_FALSE(HealthCheck(Context::background(), config(R"([{"port": "10x80"}])"), echoHost_).has_value());
  EXPECT_EQ(echo.requests(), 2);
}

TEST_F(Socks5Probe, TransportFailuresFailWithTheirStage) {
  HttpTestServer shortBody(200, HttpTestServer::Mode::ShortBody);
  const std::string closedPort = std::to_string(velmora::testing::unusedLoopbackPort());
  struct Case {
    std::string url, proxy, prefix;
  };
  // The stages in order: a closed target port fails inside the request, a short body fails while
  // reading, a closed proxy port fails the request, a malformed URL fails while the request is
  // built, and a proxy without a port fails before connecting.
  const Case cases[] = {
      {"http://127.0.0.1:" + closedPort + "/", proxy(), "could not perform request: "},
      {"http://" + shortBody.hostPort() + "/", proxy(), "could not read response body: "},
      {"http://127.0.0.1/", "127.0.0.1:" + closedPort, "could not perform request: "},
      {"http://[bad", proxy(), "could not create HTTP request: "},
      {"http://127.0.0.1/", "no-port", "could not connect to Socks5 proxy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.proxy);
    auto r = GetUrlThroughSocks5Proxy(Context::background(), c.url, c.proxy);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().str(), StartsWith(c.prefix));
  }
}

// The environment's proxy exceptions never send the probe around the
// engine: a dead proxy fails the probe even when NO_PROXY names every host.
TEST_F(Socks5Probe, NoProxyInTheEnvironmentDoesNotBypassTheProxy) {
  HttpTestServer echo(200);
  struct EnvScope {
    std::optional<std::string> old;
    EnvScope() {
      if (const char* v = std::getenv("NO_PROXY")) old = v;
      // EnvScope restores or removes the previous NO_PROXY value when the test ends, even after a
      // failed assertion returns early.
      setenv("NO_PROXY", "*", 1);
    }
    ~EnvScope() { old ? setenv("NO_PROXY", old->c_str(), 1) : unsetenv("NO_PROXY"); }
  } env;
  const std::string deadProxy = "127.0.0.1:" + std::to_string(velmora::testing::unusedLoopbackPort());
  auto r = GetUrlThroughSocks5Proxy(Context::background(), "http://" + echo.hostPort() + "/", deadProxy);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("could not perform request: "));
  // Zero requests shows the fetch did not fall back to a direct connection.
  EXPECT_EQ(echo.requests(), 0);
}

TEST_F(Socks5Probe, TheCallersContextBoundsTheFetch) {
  // Silent never replies, so only the 300 ms deadline can end the fetch; the error keeps its stage
  // prefix and matches ErrDeadlineExceeded.
  HttpTestServer silent(200, HttpTestServer::Mode::Silent);
  ScopedContext ctx(Context::background(), 300ms);
  auto r = GetUrlThroughSocks5Proxy(ctx.ctx(), "http://" + silent.hostPort() + "/", proxy());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("could not perform request: "));
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().str();
}

TEST_F(Socks5Probe, HealthCheckWithAnEndedContextDoesNotConnect) {
  HttpTestServer echo(200);
  echoHost(echo.hostPort());
  auto [ctx, cancel] = withCancel(Context::background());
  // The context is cancelled before the call; the stdout line and zero requests show the check
  // stopped without connecting.
  cancel();
  ::testing::internal::CaptureStdout();
  auto r = HealthCheck(ctx, socksPort_, echoHost_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled()));
  EXPECT_EQ(out, "HealthCheck: stopped by context\n");
  EXPECT_EQ(echo.requests(), 0);
}

}  // namespace
}  // namespace velmora::vpnmanager
