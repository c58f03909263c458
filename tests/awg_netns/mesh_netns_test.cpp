// The service's mesh node through ConnectYggPrivate, in this process's own
// network namespace (root; the node's TUN adapter lives there): a second
// node of our own listens for TLS on loopback, the service's node finds it
// by its name re-resolved through the deployment's resolvers after ten
// seconds, and the reports follow the link. Then the filter on the node's
// adapter, against two more nodes in namespaces of their own: the backend's
// and a stranger's.
#include <gtest/gtest.h>

// ldns before the system's ICMP headers, whose macros clash with its names.
#include "dnsutils/dns_test_server.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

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
  // The filter is on the adapter while the node runs.
  EXPECT_EQ(cmd({"nft", "list", "table", "inet", "velmora_mesh"}).status, 0);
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

// Whether a TCP connection to [address]:port opens within `limit`, dialled
// from the network namespace `nsPid` holds (0: this one).
bool tcpConnects(pid_t nsPid, const std::string& address, uint16_t port,
                 std::chrono::milliseconds limit = 3s) {
  bool open = false;
  std::thread([&] {
    if (nsPid != 0) {
      int nsfd = ::open(("/proc/" + std::to_string(nsPid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
      if (nsfd >= 0) ::close(nsfd);
      if (!entered) return;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return;
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      open = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
             ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(s);
  }).join();
  return open;
}

// A TCP listener on [::]:port, the way a service of the host listens, in the
// network namespace `nsPid` holds (0: this one). The kernel completes the
// handshakes; nothing need accept them.
class Listener {
public:
  Listener(pid_t nsPid, uint16_t port) {
    std::thread([&] {
      if (nsPid != 0) {
        int nsfd = ::open(("/proc/" + std::to_string(nsPid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
        if (nsfd >= 0) ::close(nsfd);
        if (!entered) return;
      }
      int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0, one = 1;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0) {
        fd_ = s;
      } else if (s >= 0) {
        ::close(s);
      }
    }).join();
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

bool meshFilterPresent() {
  return contains(cmd({"nft", "list", "tables"}).out, "velmora_mesh");
}

// Two more mesh nodes, each in a namespace of its own joined to this one by
// a veth pair and peered with the service's node: one the deployment settings
// name as the backend's, and a stranger. Each namespace has a listener on
// [::], as this one has.
class MeshFilterNetns : public ::testing::Test {
protected:
  static constexpr uint16_t kPort = 7070;

  struct Host {
    PeerNamespace ns;
    std::string underlay;  // its veth address, where it listens for links
    std::string address;   // its mesh address
    std::unique_ptr<Proc> node;
    std::unique_ptr<Listener> listener;
  };

  void SetUp() override {
    if (std::string why; !netnsReady(&why)) GTEST_SKIP() << why;
    dir_ = tempDir("velmora-meshfw");
    for (auto* h : {&backend_, &stranger_}) {
      const std::string why = startHost(*h, h == &backend_ ? 1 : 2);
      ASSERT_EQ(why, "");
    }
    svc_ = std::make_unique<ServiceProcess>(dir_, [&](json& cfg) {
      cfg["MeshPeerHosts"] = {backend_.underlay, stranger_.underlay};
      cfg["MeshBackendNodes"] = {backend_.address};
      cfg["MeshSocketDir"] = dir_ + "/mesh";
    });
    ASSERT_TRUE(svc_->start()) << svc_->err();
  }

  void TearDown() override {
    svc_.reset();
    for (auto* h : {&backend_, &stranger_}) h->node.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string startHost(Host& h, int n) {
    if (!h.ns.ready()) return "namespace not created";
    // Links and subnets of an earlier test in this process may linger while
    // the kernel takes its namespaces down: each host gets fresh ones.
    static int hosts = 0;
    const int k = ++hosts;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(k);
    const std::string here = "mc" + tag, there = "mp" + tag, net = sformat("10.79.%d.", k);
    h.underlay = net + "1";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", here, "type", "veth", "peer", "name", there},
        {"ip", "link", "set", there, "netns", std::to_string(h.ns.pid())},
        {"ip", "addr", "add", net + "2/24", "dev", here},
        {"ip", "link", "set", here, "up"},
        h.ns.in({"ip", "link", "set", "lo", "up"}),
        h.ns.in({"ip", "addr", "add", net + "1/24", "dev", there}),
        h.ns.in({"ip", "link", "set", there, "up"}),
    };
    for (const auto& s : steps) {
      if (auto r = cmd(s); r.status != 0) return s[0] + " " + s[1] + " " + s[2] + ": " + r.out;
    }
    auto gen = cmd({"yggdrasil", "-genconf", "-json"});
    if (gen.status != 0) return "yggdrasil -genconf: " + gen.out;
    json conf = json::parse(gen.out.substr(gen.out.find('{')));
    conf["Listen"] = {sformat("tls://%s:8443", h.underlay)};
    conf["Peers"] = json::array();
    conf["AdminListen"] = "none";
    conf["IfName"] = sformat("mesh%d", n);
    conf["MulticastInterfaces"] = json::array();
    const std::string file = sformat("%s/node%d.json", dir_, n);
    std::ofstream(file) << conf.dump();
    auto addr = cmd({"yggdrasil", "-useconffile", file, "-address"});
    if (addr.status != 0) return "yggdrasil -address: " + addr.out;
    h.address = addr.out.substr(0, addr.out.find_first_of("\r\n"));
    const std::string pid = std::to_string(h.ns.pid());
    h.node = std::make_unique<Proc>(
        "/usr/bin/nsenter", withTest({"-t", pid, "-n", "-m", "--", "yggdrasil", "-useconffile", file}, 5),
        std::map<std::string, std::string>{}, dir_);
    if (!eventually([&] { return cmd(h.ns.in({"ip", "link", "show", sformat("mesh%d", n)})).status == 0; }))
      return "mesh node did not start: " + h.node->err();
    h.listener = std::make_unique<Listener>(h.ns.pid(), kPort);
    return h.listener->ok() ? "" : "no listener";
  }

  std::unique_ptr<Reports> connect() {
    auto [ctx, cancel] = withTimeout(Context::background(), 120s);
    return std::make_unique<Reports>(svc_->client()->ConnectYggPrivate(ctx), cancel);
  }

  // The service's node's mesh address, once it runs.
  std::string ownAddress() {
    static const std::regex started("Mesh node started: address ([0-9a-f:]+)");
    std::string last;
    const std::string log = svc_->err();
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) last = (*it)[1];
    return last;
  }

  std::string dir_;
  Host backend_, stranger_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(MeshFilterNetns, OnlyTheBackendsNodesOpenConnectionsToThisHostAndAnswersComeBack) {
  Listener own(0, kPort);
  ASSERT_TRUE(own.ok());
  auto call = connect();
  ASSERT_TRUE(call->at(0, 15s)) << svc_->err();
  // Our connections over the mesh reach both nodes: the route to the backend
  // works, and the stranger is reachable, so what it cannot open is kept out.
  ASSERT_TRUE(eventually([&] { return tcpConnects(0, backend_.address, kPort, 1s); }, 30s)) << svc_->err();
  ASSERT_TRUE(eventually([&] { return tcpConnects(0, stranger_.address, kPort, 1s); }, 30s)) << svc_->err();
  const std::string self = ownAddress();
  ASSERT_FALSE(self.empty()) << svc_->err();
  EXPECT_TRUE(meshFilterPresent());

  struct Case {
    const char* from;
    pid_t ns;
    bool opens;
  };
  for (const Case& c : {Case{"the backend's node", backend_.ns.pid(), true},
                        Case{"a stranger's node", stranger_.ns.pid(), false}}) {
    EXPECT_EQ(tcpConnects(c.ns, self, kPort), c.opens) << c.from << " to [" << self << "]:" << kPort;
  }
  // Answers to ours still come back from either.
  EXPECT_TRUE(tcpConnects(0, stranger_.address, kPort));
  EXPECT_TRUE(tcpConnects(0, backend_.address, kPort));

  EXPECT_TRUE(call->cancel(10s));
  EXPECT_TRUE(eventually([] { return !meshFilterPresent(); }, 10s)) << cmd({"nft", "list", "ruleset"}).out;
}

TEST_F(MeshFilterNetns, AFilterLeftByAKilledServiceIsGoneAtTheNextStart) {
  auto call = connect();
  ASSERT_TRUE(call->at(0, 15s)) << svc_->err();
  ASSERT_TRUE(meshFilterPresent()) << svc_->err();
  svc_->kill();
  call.reset();
  // What the crash left behind.
  EXPECT_TRUE(meshFilterPresent());
  ASSERT_TRUE(svc_->start()) << svc_->err();
  EXPECT_FALSE(meshFilterPresent()) << cmd({"nft", "list", "ruleset"}).out;
}

TEST_F(MeshFilterNetns, ABackendNodeOutsideTheMeshKeepsTheNodeFromStarting) {
  svc_.reset();
  svc_ = std::make_unique<ServiceProcess>(dir_, [&](json& cfg) {
    cfg["MeshPeerHosts"] = {backend_.underlay};
    cfg["MeshBackendNodes"] = {"::/0"};
    cfg["MeshSocketDir"] = dir_ + "/mesh";
  });
  ASSERT_TRUE(svc_->start()) << svc_->err();
  auto call = connect();
  // The node's start fails, and that ends the call.
  EXPECT_TRUE(call->ended(15s)) << svc_->err();
  EXPECT_FALSE(contains(cmd({"ip", "-o", "link", "show"}).out, "VelmoraMesh"));
  const std::string log = svc_->err();
  EXPECT_TRUE(contains(log, "::/0") && contains(log, "is not an address or prefix within 200::/7")) << log;
  EXPECT_FALSE(meshFilterPresent());
}

}  // namespace
}  // namespace velmora::testing
