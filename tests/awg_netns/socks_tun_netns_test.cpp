// "VPN v2" through the real service, in namespaces this test makes (root):
// ConnectVLESSStream with the SOCKS tunnel points the default route into the
// adapter; an application's TCP and a DNS query travel through the forwarder
// and the engine to a VLESS server in the peer namespace and reach servers
// behind it; cancelling (or killing the service and starting it again)
// leaves the namespace as it was.
#include <gtest/gtest.h>

// ldns before the system's ICMP headers, whose macros clash with its names.
#include "dnsutils/dns_test_server.h"

#include <grp.h>
#include <sys/resource.h>

#include <atomic>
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

int listenOn(const char* address, std::uint16_t port, int backlog) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, backlog) != 0) {
    ::close(l);
    return -1;
  }
  return l;
}

int connectTo(const char* address, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool echoes(int s) {
  if (s < 0 || ::write(s, "ping", 4) != 4) return false;
  char buf[4];
  std::size_t got = 0;
  pollfd p{s, POLLIN, 0};
  while (got < 4 && ::poll(&p, 1, 10000) == 1) {
    const ssize_t n = ::read(s, buf + got, 4 - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return got == 4 && std::memcmp(buf, "ping", 4) == 0;
}

// How the connections of a flood ended up.
struct FloodCounts {
  int connected = 0, refused = 0, failed = 0, unanswered = 0;
};

// Another local user (uid and gid 65534) opening `total` connections through
// the tunnel from a child process, and holding those that connect until the
// flood goes. The child only makes system calls: the test is multithreaded.
class Flood {
public:
  static constexpr int kMax = 5000;

  Flood(const char* address, std::uint16_t port, int total) {
    if (::pipe2(counts_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    pid_ = ::fork();
    if (pid_ == 0) run(to, std::min(total, kMax));
    ::close(counts_[1]);
    ::close(release_[0]);
  }

  // What the child saw, once every connection has an outcome.
  std::optional<FloodCounts> counts() {
    FloodCounts c;
    pollfd p{counts_[0], POLLIN, 0};
    if (::poll(&p, 1, 150000) != 1 || ::read(counts_[0], &c, sizeof c) != sizeof c) return std::nullopt;
    return c;
  }

  ~Flood() {
    ::close(release_[1]);
    ::close(counts_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

private:
  [[noreturn]] void run(const sockaddr_in& to, int total) {
    static int fds[kMax];
    static pollfd polls[kBatch];
    static int of[kBatch];
    ::close(counts_[0]);
    ::close(release_[1]);  // so that the test closing its end is seen here
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    FloodCounts c;
    const linger reset{1, 0};  // gone at once when the flood ends
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int start = 0; start < total; start += kBatch) {
      const int end = std::min(total, start + kBatch);
      int waiting = 0;
      for (int i = start; i < end; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fds[i] < 0) {
          ++c.failed;
          continue;
        }
        ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
          ++c.connected;
        } else if (errno == EINPROGRESS) {
          polls[waiting] = {fds[i], POLLOUT, 0};
          of[waiting++] = i;
        } else {
          ++(errno == ECONNREFUSED ? c.refused : c.failed);
          ::close(fds[i]);
        }
      }
      const auto batchEnd = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      while (waiting > 0 && std::chrono::steady_clock::now() < batchEnd) {
        if (::poll(polls, static_cast<nfds_t>(waiting), 200) <= 0) continue;
        for (int k = 0; k < waiting;) {
          if (!polls[k].revents) {
            ++k;
            continue;
          }
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(polls[k].fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            ++c.connected;
          } else {
            ++(err == ECONNREFUSED ? c.refused : c.failed);
            ::close(fds[of[k]]);
          }
          polls[k] = polls[--waiting];
          of[k] = of[waiting];
        }
      }
      c.unanswered += waiting;
    }
    [[maybe_unused]] auto w = ::write(counts_[1], &c, sizeof c);
    char b;
    [[maybe_unused]] auto r = ::read(release_[0], &b, 1);  // until the test lets go
    ::_exit(0);
  }

  static constexpr int kBatch = 250;
  int counts_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The running service found by its executable and deployment settings.
pid_t servicePid(const std::string& dir) {
  const std::string want = "VELMORA_DEPLOY=" + dir + "/deploy.json";
  const auto bin = std::filesystem::canonical(VELMORA_BIN);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) != bin) continue;
    const std::string env = slurp((e.path() / "environ").string());
    const std::string nul(1, '\0');
    if ((nul + env).find(nul + want + nul) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  const auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// "soft hard" of the process's open-files limit.
std::string descriptorLimits(pid_t pid) {
  std::smatch m;
  const std::string limits = slurp("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(limits, m, std::regex(R"(Max open files +(\S+) +(\S+))"))) return "";
  return m[1].str() + " " + m[2].str();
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

  // Started again as a system service is, with a soft limit of 1024
  // descriptors under a higher hard one.
  void restartWithSoftDescriptorLimit(rlim_t soft) {
    svc_.reset();
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_GT(saved.rlim_max, 3 * soft) << "the hard limit leaves nothing to raise";
    rlimit low = saved;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
    svc_ = std::make_unique<ServiceProcess>(dir_);
    const bool started = svc_->start();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << svc_->err();
  }

  // A HealthCheck over a connection of its own: the service must still
  // accept one.
  bool freshHealthCheck() {
    const auto cfg = json::parse(slurp(dir_ + "/deploy.json"));
    auto client =
        grpcclient::ServiceClient::create(sformat("127.0.0.1:%d", cfg["ServicePort"].get<int>()),
                                          grpcclient::localServiceTokenFiles(dir_ + "/cfg", dir_ + "/admin"));
    if (!client) return false;
    auto h = (*client)->HealthCheck(withTimeout(Context::background(), 10s).first);
    (*client)->close();
    return h && *h == "ok";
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

TEST_F(SocksTunNetns, AFloodFromAnotherUserLeavesTheRelaysAndTheServiceWorking) {
  restartWithSoftDescriptorLimit(1024);
  const pid_t service = servicePid(dir_);
  ASSERT_GT(service, 0);
  // Raised to the hard limit at start.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  EXPECT_EQ(descriptorLimits(service), sformat("%d %d", own.rlim_max, own.rlim_max));
  auto reports = connect();
  auto first = reports->at(0, 30s);
  ASSERT_TRUE(first && first->state() == "on") << svc_->err();

  // Behind the server: the flood's target, which completes handshakes and
  // never accepts, and an echo server for the user's own connection.
  int target = -1, echo = -1;
  inPeer(lab_->peer, [&] {
    target = listenOn(kBehind, 5300, 4096);
    echo = listenOn(kBehind, 5301, 4);
  });
  ASSERT_GE(target, 0);
  ASSERT_GE(echo, 0);
  int user = -1;
  std::atomic<bool> stop{false};
  struct Echoer {
    int listener, target;
    int& user;
    std::atomic<bool>& stop;
    std::thread thread;
    ~Echoer() {
      stop = true;
      thread.join();
      if (user >= 0) ::close(user);
      ::close(listener);
      ::close(target);
    }
  } echoer{echo, target, user, stop, std::thread([echo, &stop] {
             // Polled, so that it ends with the test however the tunnel fares.
             int c = -1;
             char buf[512];
             while (!stop) {
               pollfd p{c >= 0 ? c : echo, POLLIN, 0};
               if (::poll(&p, 1, 200) != 1) continue;
               if (c < 0) {
                 c = ::accept(echo, nullptr, nullptr);
                 continue;
               }
               const ssize_t n = ::read(c, buf, sizeof buf);
               if (n <= 0 || ::write(c, buf, static_cast<size_t>(n)) != n) break;
             }
             if (c >= 0) ::close(c);
           })};
  user = connectTo(kBehind, 5301);
  EXPECT_TRUE(echoes(user)) << svc_->err();

  {
    Flood flood(kBehind, 5300, Flood::kMax);
    auto counts = flood.counts();
    ASSERT_TRUE(counts);
    // The cap admits 1024 flows, the user's among them; every other one is
    // refused at once rather than left hanging.
    EXPECT_GT(counts->connected, 0);
    EXPECT_LE(counts->connected, 1023);
    EXPECT_EQ(counts->connected + counts->refused, Flood::kMax)
        << counts->failed << " failed, " << counts->unanswered << " unanswered";

    // The service still has descriptors for gRPC and for the user.
    EXPECT_LE(openDescriptors(service), 2u * 1024 + 256);
    EXPECT_TRUE(freshHealthCheck()) << svc_->err();
    EXPECT_TRUE(echoes(user)) << svc_->err();
  }
  // Once the flood is gone its places are free again.
  EXPECT_TRUE(eventually([&] { return tcpTransfer(lab_->peer, kBehind, 5201, 1 << 16); }, 60s))
      << svc_->err();
  EXPECT_TRUE(contains(svc_->err(), "forwarder: 1024 TCP flows open, the most allowed")) << svc_->err();

  EXPECT_TRUE(reports->cancel(10s));
  expectStateRestored();
}

TEST_F(SocksTunNetns, AnAdapterThatGoesAwayEndsTheStreamWithOff) {
  auto reports = connect();
  auto first = reports->at(0, 30s);
  ASSERT_TRUE(first && first->state() == "on") << svc_->err();
  ASSERT_EQ(cmd({"ip", "link", "delete", "Velmora"}).status, 0);
  // Not "on" while nothing flows: "off", the reason logged, the call ended.
  auto next = reports->at(1, 30s);
  ASSERT_TRUE(next) << svc_->err();
  EXPECT_EQ(next->state(), "off");
  EXPECT_TRUE(reports->ended(10s));
  EXPECT_TRUE(contains(svc_->err(), "SOCKS tunnel stopped carrying traffic:")) << svc_->err();
  expectStateRestored();
}

}  // namespace
}  // namespace velmora::testing
