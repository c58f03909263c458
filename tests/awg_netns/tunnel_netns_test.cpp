// The real service brings the tunnel up and down through ConnectAWGStream,
// in network namespaces this test makes (root): traffic flows through it,
// exclude routes bypass it, and the namespace is left as it was found.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "awg_netns/lab.h"
#include "base/format.h"
#include "integration/service_process.h"
#include "integration/stream_reports.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using namespace std::chrono_literals;

// A UAPI "get" through a socket, as `wg show` does it.
std::string uapiGet(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "get=1\n\n", 7) == 7) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (!answer.ends_with("\n\n") && ::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

using Reports = StreamReports<vs::VPNStateMessage>;

// The n-th state of the call, or "" when it has not come within `limit`.
std::string stateAt(Reports& r, size_t n, std::chrono::seconds limit) {
  auto m = r.at(n, limit);
  return m ? m->state() : "";
}

std::vector<std::string> states(Reports& r) {
  std::vector<std::string> out;
  for (const auto& m : r.all()) out.push_back(m.state());
  return out;
}

class TunnelNetns : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string why; !netnsReady(&why)) GTEST_SKIP() << why;
    dir_ = tempDir("velmora-awg");
    std::filesystem::create_directories(dir_ + "/uapi");
    ::chmod((dir_ + "/uapi").c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    lab_ = std::make_unique<TunnelLab>(dir_);
    ASSERT_EQ(lab_->setUp(), "");
    before_ = networkState();
    svc_ = std::make_unique<ServiceProcess>(dir_, [&](nlohmann::json& cfg) {
      cfg["WireGuardSocketDir"] = dir_ + "/uapi";
      cfg["WireGuardPath"] = "wireguard-go";  // plain WireGuard, whatever else is installed
    });
    ASSERT_TRUE(svc_->start()) << svc_->err();
  }

  void TearDown() override {
    svc_.reset();
    lab_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  vs::AWGConfiguration request(const std::string& clientConfig) {
    vs::AWGConfiguration req;
    req.set_clientconfig(clientConfig);
    req.set_serveripv4(TunnelLab::kEndpoint);
    req.add_excludecidripv4("203.0.113.0/24");
    req.add_excludecidripv6("2001:db8::/32");
    return req;
  }

  // Opens the stream; its states are collected as they come.
  std::unique_ptr<Reports> connect(const std::string& clientConfig) {
    auto [ctx, cancel] = withTimeout(Context::background(), 180s);
    return std::make_unique<Reports>(svc_->client()->ConnectAWGStream(ctx, request(clientConfig)), cancel);
  }

  void expectStateRestored() {
    EXPECT_TRUE(eventually([&] { return networkState() == before_; }, 20s));
    EXPECT_EQ(networkState(), before_);
  }

  std::string dir_;
  std::unique_ptr<TunnelLab> lab_;
  std::unique_ptr<ServiceProcess> svc_;
  std::string before_;
};

TEST_F(TunnelNetns, CarriesTrafficBypassesExcludedNetworksAndLeavesNothingBehind) {
  // The two halves rather than /0: the physical default route stays the
  // best default route, so the exclude routes find their gateway. Neutral
  // AmneziaWG values are plain WireGuard and come up on wireguard-go.
  auto reports = connect(lab_->clientConfig("0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1", "Jc = 0\nH1 = 1\n"));
  ASSERT_EQ(stateAt(*reports, 0, 30s), "awg-on") << svc_->err();

  EXPECT_TRUE(eventually([&] { return contains(svc_->err(), "installExcludeRoutes: installed 2 routes"); }))
      << svc_->err();
  const auto routes4 = cmd({"ip", "-4", "route", "show", "proto", "86"}).out;
  EXPECT_TRUE(contains(
      routes4, sformat("203.0.113.0/24 via %s dev %s metric 5", TunnelLab::kPeerVeth, lab_->vethClient)))
      << routes4;
  const auto routes6 = cmd({"ip", "-6", "route", "show", "proto", "86"}).out;
  EXPECT_TRUE(
      contains(routes6, sformat("2001:db8::/32 via %s dev %s", TunnelLab::kPeerVeth6, lab_->vethClient)))
      << routes6;
  // The device's own packets leave by the veth although the endpoint lies
  // inside the tunnel's networks.
  EXPECT_TRUE(contains(svc_->err(), "Binding v4 socket to interface")) << svc_->err();

  EXPECT_TRUE(ping(TunnelLab::kServerTunnel4, 10s)) << lab_->serverState() << svc_->err();
  EXPECT_TRUE(ping(TunnelLab::kServerTunnel6, 5s)) << lab_->serverState();
  EXPECT_TRUE(tcpTransfer(lab_->peer, TunnelLab::kServerTunnel4, 5201, 8 << 20));
  // Excluded networks answer by the veth: through the tunnel the server would
  // drop them (its peer may send from 10.66.0.2 and fd66::2 only).
  EXPECT_TRUE(ping(TunnelLab::kExcluded));
  EXPECT_TRUE(ping(TunnelLab::kExcluded6));
  EXPECT_TRUE(contains(cmd({"ip", "route", "get", "198.51.100.1"}).out, "dev Velmora"));

  // The UAPI endpoint answers root with the device's state, and nobody else.
  const std::string sock = dir_ + "/uapi/Velmora.sock";
  const auto answer = uapiGet(sock);
  EXPECT_TRUE(contains(answer, sformat("endpoint=%s:%d\n", TunnelLab::kEndpoint, TunnelLab::kPort)))
      << answer;
  EXPECT_TRUE(contains(answer, "fwmark=")) << answer;
  EXPECT_TRUE(answer.ends_with("errno=0\n\n")) << answer;
  EXPECT_EQ(std::filesystem::status(sock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "an unprivileged user reached the UAPI socket";

  EXPECT_TRUE(reports->cancel(10s));
  EXPECT_EQ(states(*reports), std::vector<std::string>{"awg-on"});  // "awg-off" came after the call ended
  expectStateRestored();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_TRUE(contains(svc_->err(), "Stopping tunnel"));
}

TEST_F(TunnelNetns, AmneziaFieldsOnPlainWireGuardAreRefusedAndLeaveNothing) {
  auto reports =
      connect(lab_->clientConfig("0.0.0.0/0", "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nH1 = 1234567\n"));
  EXPECT_TRUE(eventually([&] { return contains(svc_->err(), "refusing to run the tunnel without it"); }, 20s))
      << svc_->err();
  EXPECT_TRUE(contains(svc_->err(), "wireguard-go cannot obfuscate the tunnel")) << svc_->err();
  expectStateRestored();
  // No report: the stream stays open, silent, until the client gives up.
  EXPECT_EQ(stateAt(*reports, 0, 1s), "");
  EXPECT_TRUE(reports->cancel(10s));
  EXPECT_TRUE(states(*reports).empty());
}

TEST_F(TunnelNetns, AKilledServiceLeavesOnlyWhatTheNextStartRemoves) {
  auto reports = connect(lab_->clientConfig("0.0.0.0/1, 128.0.0.0/1"));
  ASSERT_EQ(stateAt(*reports, 0, 30s), "awg-on") << svc_->err();
  ASSERT_TRUE(eventually([&] { return contains(svc_->err(), "installExcludeRoutes: installed"); }));
  svc_->kill();
  // The device dies with the service, and the adapter with its descriptors.
  EXPECT_TRUE(eventually([&] { return cmd({"ip", "link", "show", "Velmora"}).status != 0; }));
  EXPECT_NE(networkState(), before_);  // exclude routes and the binding's rule remain
  reports.reset();
  ASSERT_TRUE(svc_->start()) << svc_->err();
  expectStateRestored();
}

}  // namespace
}  // namespace velmora::testing
