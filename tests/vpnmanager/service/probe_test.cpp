/*
 * Tests the SOCKS5 probe through a real SOCKS5 server run as a child process. They cover fetching
 * URLs through it, health checks given a port or an engine configuration's inbounds, errors
 * prefixed by the stage that failed, NO_PROXY not bypassing the proxy, and the caller's context
 * bounding or stopping a fetch. The fixture starts the server on a free loopback port before each
 * test and drops it afterwards. Tests that need an echo server store its host and port in
 * echoHost_ for HealthCheck.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "dnsutils/child_process.h"
#include "model/engine_config.h"
#include "vpnmanager/http_test_server.h"
#include "vpnmanager/log_capture.h"
#include "vpnmanager/service/probe.h"

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;
using model::EngineConfig;
using model::parseEngineConfig;
using ::testing::StartsWith;
using velmora::testing::ChildProcess;
using velmora::testing::HttpTestServer;
using velmora::testing::LogCapture;

// Probes through Debian's microsocks, a SOCKS5 server no one here wrote.
class Socks5Probe : public ::testing::Test {
protected:
  // The skip keeps machines without the binary from failing. Waiting for the listening port stops
  // a slow start from looking like a refused proxy in the first request.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    socksPort_ = velmora::testing::unusedLoopbackPort();
    socks_.emplace(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort_)});
    ASSERT_TRUE(socks_->waitListening("127.0.0.1", socksPort_));
  }
  // Resetting the optional destroys the ChildProcess before the next test picks its own port.
  void TearDown() override { socks_.reset(); }
  void echoHost(const std::string& hostPort) { echoHost_ = hostPort; }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(socksPort_); }

  std::string echoHost_;
  unsigned short socksPort_ = 0;
  std::optional<ChildProcess> socks_;
};

TEST_F(Socks5Probe, FetchesTheBodyWhateverTheStatus) {
  HttpTestServer ok(200), broken(500);
  // A 500 must still yield the body, so the probe does not turn an HTTP error status into a
  // failure.
  for (auto* s : {&ok, &broken}) {
    auto body = GetUrlThroughSocks5Proxy(Context::background(), "http://" + s->hostPort() + "/ip", proxy());
    ASSERT_TRUE(body.has_value()) << body.error().str();
    EXPECT_EQ(*body, "127.0.0.1");  // the echo saw the proxy's connection
    EXPECT_THAT(s->lastRequest(), StartsWith("GET /ip HTTP/1.1\r\n"));
  }
}

// HealthCheck counts the echo's answer as a pass even when the status is 500, and logs the address
// the echo reported.
TEST_F(Socks5Probe, HealthCheckPassesOnA500Echo) {
  HttpTestServer echo(500);
  echoHost(echo.hostPort());
  LogCapture logs;
  auto r = HealthCheck(Context::background(), socksPort_, echoHost_);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_TRUE(*r);
  EXPECT_EQ(echo.requests(), 1);
  bool logged = false;
  for (const auto& l : logs.lines()) logged |= l.find("HealthCheck result:127.0.0.1") != std::string::npos;
  EXPECT_TRUE(logged);

  // A server's engine configuration as the backend sends it.
  auto config = [](const std::string& inbounds) {
    // Only the inbounds vary. The port goes in as a JSON string, so the probe must parse it from
    // text.
    auto c = parseEngineConfig(R"({"inbounds": )" + inbounds + R"(, "outbounds": []})");
    EXPECT_TRUE(c.has_value()) << c.error().str();
    return c.value_or(EngineConfig{});
  };
  auto viaConfig = HealthCheck(
      Context::background(),
      config(sformat(R"([{"listen": "127.0.0.1", "port": "%d", "protocol": "socks"}])", socksPort_)),
      echoHost_);
  ASSERT_TRUE(viaConfig.has_value()) << viaConfig.error().str();
  EXPECT_EQ(echo.requests(), 2);

  // An empty array and a null both mean no inbounds and fail before any request. That is why the
  // request count is still 2 at the end.
  for (const char* inbounds : {"[]", "null"}) {
    auto none = HealthCheck(Context::background(), config(inbounds), echoHost_);
    ASSERT_FALSE(none.has_value()) << inbounds;
    EXPECT_TRUE(none.error().is(ErrNoInbounds()));
    EXPECT_EQ(none.error().str(), "no inbounds configured");
  }
  // "10x80" is not a port, so this configuration fails without reaching the echo server.
  EXPECT_FALSE(HealthCheck(Context::background(), config(R"([{"port": "10x80"}])"), echoHost_).has_value());
  EXPECT_EQ(echo.requests(), 2);
}

TEST_F(Socks5Probe, TransportFailuresFailWithTheirStage) {
  HttpTestServer shortBody(200, HttpTestServer::Mode::ShortBody);
  const std::string closedPort = std::to_string(velmora::testing::unusedLoopbackPort());
  struct Case {
    std::string url, proxy, prefix;
  };
  // Each case's prefix names the stage that failed. A closed target port and a proxy on a closed
  // port both fail at performing the request, while a proxy with no port fails at connecting to
  // the proxy. A malformed URL fails at creating the request, and a body shorter than promised
  // fails at reading it.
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
  // The destructor restores the earlier NO_PROXY value, or unsets it if there was none, so later
  // tests see the environment unchanged.
  struct EnvScope {
    std::optional<std::string> old;
    EnvScope() {
      if (const char* v = std::getenv("NO_PROXY")) old = v;
      setenv("NO_PROXY", "*", 1);
    }
    ~EnvScope() { old ? setenv("NO_PROXY", old->c_str(), 1) : unsetenv("NO_PROXY"); }
  } env;
  const std::string deadProxy = "127.0.0.1:" + std::to_string(velmora::testing::unusedLoopbackPort());
  auto r = GetUrlThroughSocks5Proxy(Context::background(), "http://" + echo.hostPort() + "/", deadProxy);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("could not perform request: "));
  // Zero requests shows the probe did not fall back to a direct connection.
  EXPECT_EQ(echo.requests(), 0);
}

TEST_F(Socks5Probe, TheCallersContextBoundsTheFetch) {
  HttpTestServer silent(200, HttpTestServer::Mode::Silent);
  // The silent server never answers, so the 300ms deadline ends the fetch. The deadline error
  // stays detectable under the perform-request prefix.
  ScopedContext ctx(Context::background(), 300ms);
  auto r = GetUrlThroughSocks5Proxy(ctx.ctx(), "http://" + silent.hostPort() + "/", proxy());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("could not perform request: "));
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().str();
}

TEST_F(Socks5Probe, HealthCheckWithAnEndedContextDoesNotConnect) {
  HttpTestServer echo(200);
  echoHost(echo.hostPort());
  // The context is cancelled before the call, so HealthCheck must return ErrCanceled and print its
  // notice without contacting the echo server.
  auto [ctx, cancel] = withCancel(Context::background());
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
