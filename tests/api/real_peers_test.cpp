// Routes against peers nobody here wrote: Debian's unbound as the
// DNS-over-TLS server and microsocks as the local SOCKS5 proxy, both on
// loopback ports, started by the test and ended by their pids. Also the
// health check's bound on a candidate that accepts and never answers.
#include <fstream>

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/fixtures.h"
#include "base/format.h"

namespace velmora::api {
namespace {

using apitest::ChildProcess;
using apitest::HttpsBackend;
using apitest::Reply;
using apitest::SeenRequest;
using apitest::TestPki;

Reply ok(const SeenRequest&) {
  return Reply{200, R"({"version":5,"url":"u"})"};
}

std::unique_ptr<ChildProcess> startUnbound(const TestPki& pki, std::uint16_t port,
                                           const std::vector<std::string>& localData) {
  auto exe = apitest::findProgram("unbound");
  if (exe.empty()) throw std::runtime_error("unbound is not installed (scripts/setup.sh installs it)");
  auto ck = pki.issue({"dot.test"});
  std::ofstream(pki.dir() + "/unbound.key") << ck.keyPem;
  std::ofstream(pki.dir() + "/unbound.pem") << ck.certPem;
  std::ofstream conf(pki.dir() + "/unbound.conf");
  conf << "server:\n"
       << "  interface: 127.0.0.1@" << port << "\n"
       << "  tls-port: " << port << "\n"
       << "  tls-service-key: \"" << pki.dir() << "/unbound.key\"\n"
       << "  tls-service-pem: \"" << pki.dir() << "/unbound.pem\"\n"
       << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
       << "  directory: \"" << pki.dir() << "\"\n"
       << "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  num-threads: 1\n  do-ip6: no\n"
       << "  so-reuseport: no\n  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
       << "  do-not-query-localhost: no\n"
       << "  local-zone: \"test.\" static\n";
  for (const auto& d : localData) conf << "  local-data: \"" << d << "\"\n";
  // Anything not answered locally goes to a closed loopback port, never out.
  conf << "remote-control:\n  control-enable: no\n"
       << "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@" << apitest::closedPort() << "\n";
  conf.close();
  auto p = std::make_unique<ChildProcess>(
      std::vector<std::string>{exe, "-d", "-c", pki.dir() + "/unbound.conf"}, pki.dir() + "/unbound.log");
  if (!apitest::waitForListener("127.0.0.1", port, std::chrono::seconds(10))) {
    throw std::runtime_error("unbound did not start listening");
  }
  return p;
}

std::unique_ptr<ChildProcess> startMicrosocks(const TestPki& pki, std::uint16_t port) {
  auto exe = apitest::findProgram("microsocks");
  if (exe.empty()) throw std::runtime_error("microsocks is not installed (scripts/setup.sh installs it)");
  auto p = std::make_unique<ChildProcess>(
      std::vector<std::string>{exe, "-i", "127.0.0.1", "-p", std::to_string(port)},
      pki.dir() + "/microsocks.log");
  if (!apitest::waitForListener("127.0.0.1", port, std::chrono::seconds(10))) {
    throw std::runtime_error("microsocks did not start listening");
  }
  return p;
}

TEST(RealPeers, UnboundServesTheDnsOverTlsRoute) {
  TestPki pki;
  HttpsBackend backend{"127.0.0.1", pki, {"backend.test"}, ok};
  auto dotPort = apitest::closedPort();
  auto unbound = startUnbound(pki, dotPort, {"backend.test. 60 IN A 127.0.0.1"});
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) {
    c.ExtraRootCAFile = pki.caFile();
    c.DotEndpoints = {{"127.0.0.1:" + std::to_string(apitest::closedPort()), "dot.test"},
                      {"127.0.0.1:" + std::to_string(dotPort), "dot.test"}};
  });
  settings::VelmoraSettings settings;
  VelmoraAPI api({"https://mesh.test:1", nullptr},
                 {sformat("https://backend.test:%d", backend.port()), GetHTTPClientWithDoT(backendCfg)}, settings, backendCfg);
  auto got = api.GetUpdates("tok", /*yggOn=*/false);
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_FLOAT_EQ(got.value.version, 5.0f);
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].target, "//api/check_updates/");

  // A name unbound does not know is a resolution failure, not a connection.
  auto miss =
      GetHTTPClientWithDoT(backendCfg)->send(*newRequest("GET", sformat("https://nowhere.test:%d/", backend.port())));
  ASSERT_FALSE(miss.has_value());
  EXPECT_NE(miss.error().message().find("DoT resolve failed for nowhere.test"), std::string::npos)
      << miss.error().message();
}

TEST(RealPeers, MicrosocksCarriesTheProxyRoute) {
  TestPki pki;
  // localhost on both families, as the proxy resolves the name itself.
  HttpsBackend v4{"127.0.0.1", pki, {"localhost"}, ok};
  HttpsBackend v6{"::1", pki, {"localhost"}, ok, v4.port()};
  auto socksPort = apitest::closedPort();
  auto socks = startMicrosocks(pki, socksPort);
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) { c.ExtraRootCAFile = pki.caFile(); });
  settings::VelmoraSettings settings;
  requestHandler dot{sformat("https://localhost:%d", v4.port()), GetHTTPClientWithDoT(backendCfg)};
  VelmoraAPI api({"https://mesh.test:1", nullptr}, dot, settings, backendCfg);

  // Without a proxy port the DNS-over-TLS route's failure is the end.
  EXPECT_EQ(api.GetUpdates("tok", false).err->message(), "There is no response");

  settings.FreeProxyPort = socksPort;
  apitest::LogCapture log;
  auto got = api.GetUpdates("tok", false);
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_EQ(v4.requests().size() + v6.requests().size(), 1u);
  EXPECT_TRUE(log.contains(
      sformat("Got response from proxy, uri:https://localhost:%d//api/check_updates/", v4.port())));

  auto direct = getHTTProxyClient(backendCfg, socksPort);
  ASSERT_TRUE(direct.has_value());
  auto resp = (*direct)->send(*newRequest("GET", sformat("https://localhost:%d/hcheck/", v4.port())));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
}

// A candidate that accepts connections and never answers used to hold
// backend selection forever on the plain route; every route now ends.
TEST(HealthBounds, BlackHoledCandidateEndsWithinTheRouteLimits) {
  apitest::SilentServer hole;
  TestPki pki;
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) { c.ExtraRootCAFile = pki.caFile(); });
  auto r = checkHealth(backendCfg, sformat("127.0.0.1:%d", hole.port()), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not make good request");
  EXPECT_GE(hole.accepted(), 2) << "the DNS-over-TLS and the plain route were both tried";
}

}  // namespace
}  // namespace velmora::api
