// The service's mesh node through ConnectYggPrivate, in this process's own
// network namespace (root; the node's TUN adapter lives there): a second
// node of our own listens for TLS on loopback, the service's node finds it
// by its name re-resolved through the deployment's resolvers after ten
// seconds, and the reports follow the link.
#include <gtest/gtest.h>

// ldns before the system's ICMP headers, whose macros clash with its names.
#include "dnsutils/dns_test_server.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "awg_netns/lab.h"
#include "base/format.h"
#include "integration/service_process.h"
#include "integration/stream_reports.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Reports = StreamReports<vs::YGGStateMessage>;

class MeshNetns : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string why; !netnsReady(&why)) GTEST_SKIP() << why;
    dir_ = tempDir("velmora-mesh");
    for (const char* d : {"/cfg", "/home", "/tmp"}) std::filesystem::create_directories(dir_ + d);
    // The peer: TLS on the port every deployment peer uses, no TUN, no admin
    // socket, no multicast. The namespace is ours, so the fixed port is free.
    auto gen = cmd({"yggdrasil", "-genconf", "-json"});
    ASSERT_EQ(gen.status, 0) << gen.out;
    json peer = json::parse(gen.out.substr(gen.out.find('{')));
    peer["Listen"] = {"tls://127.0.0.1:8443", "tls://[::1]:8443"};
    peer["Peers"] = json::array();
    peer["AdminListen"] = "none";
    peer["IfName"] = "none";
    peer["MulticastInterfaces"] = json::array();
    std::ofstream(dir_ + "/peer.json") << peer.dump();
    auto argv = withTest({"yggdrasil", "-useconffile", dir_ + "/peer.json"});
    peer_ = std::make_unique<Proc>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                   std::map<std::string, std::string>{}, dir_);
    ASSERT_TRUE(eventually([&] { return portAccepts(8443); })) << peer_->out();

    // Only the deployment's resolvers know the peer's name.
    dns_ = std::make_unique<DnsTestServer>("127.0.0.1", [](const DnsQueryLog& q) {
      DnsReply r;
      if (q.name == "peer.mesh.test." && q.type == 1) r.answers = {"peer.mesh.test. 60 IN A 127.0.0.1"};
      if (q.name == "peer.mesh.test." && q.type == 28) r.answers = {"peer.mesh.test. 60 IN AAAA ::1"};
      if (r.answers.empty()) r.rcode = 3;
      return r;
    });
    before_ = networkState();
    svc_ = std::make_unique<ServiceProcess>(dir_, [&](json& cfg) {
      cfg["MeshPeerHosts"] = {"peer.mesh.test"};
      cfg["MeshDnsServers"] = {dns_->address()};
      cfg["PublicResolvers"] = {dns_->address()};
      cfg["MeshSocketDir"] = dir_ + "/mesh";
    });
    ASSERT_TRUE(svc_->start()) << svc_->err();
  }

  void TearDown() override {
    svc_.reset();
    peer_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Reports> connect() {
    auto [ctx, cancel] = withTimeout(Context::background(), 120s);
    return std::make_unique<Reports>(svc_->client()->ConnectYggPrivate(ctx), cancel);
  }

  // The mesh addresses the service's node started with, in order.
  std::vector<std::string> addresses() {
    std::vector<std::string> out;
    const std::string log = svc_->err();
    static const std::regex started("Mesh node started: address ([0-9a-f:]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<Proc> peer_;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<DnsTestServer> dns_;
  std::string before_;
};

TEST_F(MeshNetns, ReportsTheLinkEveryPeriodAndStartsAgainWithNewKeysAndKeptAddresses) {
  const auto t0 = std::chrono::steady_clock::now();
  auto first = connect();
  // The name is not known to the system, so the link comes up only once the
  // re-resolution after ten seconds has given the node the address.
  auto r0 = first->at(0, 15s);
  ASSERT_TRUE(r0) << svc_->err();
  EXPECT_FALSE(r0->state());
  EXPECT_TRUE(contains(cmd({"ip", "-o", "link", "show", "VelmoraMesh"}).out, "VelmoraMesh")) << svc_->err();
  auto r1 = first->at(1, 15s);
  ASSERT_TRUE(r1) << svc_->err();
  EXPECT_TRUE(r1->state()) << svc_->err();
  std::this_thread::sleep_until(t0 + 25s);
  EXPECT_TRUE(first->cancel(10s));
  EXPECT_EQ(first->all().size(), 2u);
  EXPECT_FALSE(contains(svc_->err(), "Rt7wPzLq2XnBv4Kd")) << "the peer password reached the log";
  EXPECT_TRUE(contains(svc_->err(), "skipped: the node does not support quic links")) << svc_->err();
  const auto firstRun = addresses();
  ASSERT_FALSE(firstRun.empty()) << svc_->err();
  // The node and its adapter are gone with the call.
  EXPECT_TRUE(eventually([&] { return networkState() == before_; }, 10s)) << networkState();

  // The second call reuses the node: the addresses it kept bring the link up
  // at once, under a new key pair.
  auto second = connect();
  auto s0 = second->at(0, 15s);
  ASSERT_TRUE(s0) << svc_->err();
  EXPECT_TRUE(s0->state()) << svc_->err();
  const auto both = addresses();
  ASSERT_GT(both.size(), firstRun.size());
  EXPECT_NE(both.back(), firstRun.back());
  EXPECT_TRUE(second->cancel(10s));
  EXPECT_TRUE(eventually([&] { return networkState() == before_; }, 10s));
  // The addresses came from the deployment's resolvers.
  bool asked = false;
  for (const auto& q : dns_->queries()) asked |= q.name == "peer.mesh.test.";
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace velmora::testing
