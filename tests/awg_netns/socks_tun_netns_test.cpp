// "VPN v2" through the real service, in namespaces this test makes (root):
// ConnectVLESSStream with the SOCKS tunnel points the default route into the
// adapter; an application's TCP and a DNS query travel through the forwarder
// and the engine to a VLESS server in the peer namespace and reach servers
// behind it; cancelling (or killing the service and starting it again)
// leaves the namespace as it was.
#include <gtest/gtest.h>

// ldns before the system's ICMP headers, whose macros clash with its names.
#include "dnsutils/dns_test_server.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "awg_netns/lab.h"
#include "awg_netns/vless_lab.h"
#include "base/format.h"
#include "integration/service_process.h"
#include "integration/stream_reports.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Reports = StreamReports<vs::VLESSStateMessage>;

constexpr const char* kBehind = VlessLab::kBehind;

// One A query over UDP; the answer's first IPv4 address, or "".
std::string queryA(const std::string& server, std::uint16_t port, const std::string& name) {
  std::vector<std::uint8_t> q = {0x4a, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::size_t at = 0; at <= name.size();) {
    const auto dot = std::min(name.find('.', at), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(at),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, server.c_str(), &a.sin_addr);
  std::string answer;
  for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) continue;
    std::uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Same id, an answer, and its last four bytes an A record's data.
    if (n >= static_cast<ssize_t>(q.size() + 16) && buf[0] == 0x4a && buf[1] == 0x17 && (buf[2] & 0x80) &&
        (buf[6] << 8 | buf[7]) >= 1) {
      answer = sformat("%d.%d.%d.%d", buf[n - 4], buf[n - 3], buf[n - 2], buf[n - 1]);
    }
  }
  ::close(fd);
  return answer;
}

class SocksTunNetns : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string why; !netnsReady(&why)) GTEST_SKIP() << why;
    dir_ = tempDir("velmora-socks");
    lab_ = std::make_unique<TunnelLab>(dir_);
    vless_ = std::make_unique<VlessLab>(*lab_, dir_);
    ASSERT_EQ(vless_->setUp(), "");
    inPeer(lab_->peer, [&] {
      dns_ = std::make_unique<DnsTestServer>("0.0.0.0", [](const DnsQueryLog& q) {
        DnsReply r;
        if (q.name == "behind.test.") r.answers = {"behind.test. 60 IN A 192.0.2.99"};
        return r;
      });
    });
    ASSERT_TRUE(dns_);

    before_ = networkState();
    socksPort_ = freePort();
    svc_ = std::make_unique<ServiceProcess>(dir_);
    ASSERT_TRUE(svc_->start()) << svc_->err();
  }

  void TearDown() override {
    svc_.reset();
    vless_.reset();
    dns_.reset();
    lab_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Reports> connect() {
    vs::VLESSConfiguration req;
    req.set_vlessconfigjson(VlessLab::clientConfig(socksPort_).dump());
    req.set_serveripv4(TunnelLab::kEndpoint);
    req.set_port(socksPort_);
    req.set_withsockstun(true);
    req.set_dohealthcheck(false);
    req.add_excludecidripv4("203.0.113.0/24");
    auto [ctx, cancel] = withTimeout(Context::background(), 180s);
    return std::make_unique<Reports>(svc_->client()->ConnectVLESSStream(ctx, req), cancel);
  }

  void expectStateRestored() {
    EXPECT_TRUE(eventually([&] { return networkState() == before_; }, 20s));
    EXPECT_EQ(networkState(), before_);
  }

  std::string dir_;
  int socksPort_ = 0;
  std::unique_ptr<TunnelLab> lab_;
  std::unique_ptr<VlessLab> vless_;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<DnsTestServer> dns_;
  std::string before_;
};

TEST_F(SocksTunNetns, CarriesTcpAndDnsThroughTheEngineAndLeavesNothingBehind) {
  auto reports = connect();
  auto first = reports->at(0, 30s);
  ASSERT_TRUE(first) << svc_->err();
  ASSERT_EQ(first->state(), "on") << svc_->err();

  EXPECT_TRUE(contains(cmd({"ip", "route", "get", kBehind}).out, "dev Velmora"));
  // The engine's own connection keeps to the veth.
  EXPECT_TRUE(contains(cmd({"ip", "route", "get", TunnelLab::kEndpoint}).out, "dev " + lab_->vethClient));
  EXPECT_TRUE(contains(cmd({"ip", "-4", "addr", "show", "dev", "Velmora"}).out, "10.18.0.1/24"));

  EXPECT_TRUE(tcpTransfer(lab_->peer, kBehind, 5201, 8 << 20)) << svc_->err();
  EXPECT_EQ(queryA(kBehind, dns_->port(), "behind.test"), "192.0.2.99") << svc_->err();
  // Both went by the VLESS server: nothing else leads there.
  EXPECT_TRUE(contains(vless_->log(), sformat("accepted tcp:%s:5201", kBehind))) << vless_->log();
  EXPECT_TRUE(contains(vless_->log(), sformat("accepted udp:%s:%d", kBehind, dns_->port()))) << vless_->log();

  // The excluded network answers by the veth; the forwarder carries no ICMP.
  EXPECT_TRUE(eventually([&] { return contains(svc_->err(), "installExcludeRoutes: installed 1 routes"); }))
      << svc_->err();
  EXPECT_TRUE(ping(TunnelLab::kExcluded));

  EXPECT_TRUE(reports->cancel(10s));
  EXPECT_EQ(reports->all().size(), 1u);
  expectStateRestored();
  EXPECT_TRUE(contains(svc_->err(), "Stopping tunnel by context"));
}

TEST_F(SocksTunNetns, AKilledServiceLeavesOnlyWhatTheNextStartRemoves) {
  auto reports = connect();
  auto first = reports->at(0, 30s);
  ASSERT_TRUE(first && first->state() == "on") << svc_->err();
  std::smatch m;
  const std::string log = svc_->err();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Proxy engine V2Ray [0-9.]+ started \(pid ([0-9]+)\))")))
      << log;
  const int engine = std::stoi(m[1]);
  svc_->kill();
  // The adapter goes with the forwarder's descriptor, the engine with the service.
  EXPECT_TRUE(eventually([&] { return cmd({"ip", "link", "show", "Velmora"}).status != 0; }));
  EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }));
  EXPECT_NE(networkState(), before_);  // the server's host route remains
  reports.reset();
  ASSERT_TRUE(svc_->start()) << svc_->err();
  expectStateRestored();
}

}  // namespace
}  // namespace velmora::testing
