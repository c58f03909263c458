// What the forwarder may hold, on an adapter in memory: the cap on TCP flows
// (a reset beyond it), the timeouts of relays by the forwarder's own clock,
// the bounded queue of datagrams and the cap on UDP associations, and the
// report of an adapter that stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/fake/fake_network.h"
#include "vpnmanager/service/forwarder.h"
#include "vpnmanager/service/net_bytes.h"

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;
using platform::IPAddress;
using Clock = Forwarder::Clock;

std::uint32_t v4(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

// An IPv4 packet of `proto` with correct checksums; `l4` is its transport
// header and payload with the checksum field zero.
std::vector<std::uint8_t> ipPacket(const std::string& src, const std::string& dst, std::uint8_t proto,
                                   std::vector<std::uint8_t> l4, std::size_t sumAt) {
  std::vector<std::uint8_t> p(20, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(20 + l4.size()));
  p[8] = 64;
  p[9] = proto;
  put32(&p[12], v4(src));
  put32(&p[16], v4(dst));
  put16(&p[10], checksum(p.data(), 20));
  std::uint32_t pseudo = get16(&p[12]) + get16(&p[14]) + get16(&p[16]) + get16(&p[18]) + proto +
                         static_cast<std::uint32_t>(l4.size());
  put16(&l4[sumAt], checksum(l4.data(), l4.size(), pseudo));
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

std::vector<std::uint8_t> syn(std::uint16_t sport, const std::string& dst = "203.0.113.5",
                              std::uint16_t dport = 443) {
  std::vector<std::uint8_t> t(20, 0);
  put16(&t[0], sport);
  put16(&t[2], dport);
  put32(&t[4], 0x01020304);
  t[12] = 5 << 4;
  t[13] = 0x02;
  put16(&t[14], 65535);
  return ipPacket("127.0.0.1", dst, 6, std::move(t), 16);
}

std::vector<std::uint8_t> datagram(std::uint16_t sport, std::size_t size) {
  std::vector<std::uint8_t> u(8 + size, 'd');
  put16(&u[0], sport);
  put16(&u[2], 53);
  put16(&u[4], static_cast<std::uint16_t>(u.size()));
  put16(&u[6], 0);
  return ipPacket("127.0.0.1", "198.51.100.7", 17, std::move(u), 6);
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The forwarder's clock: the real one moved on by what the test says, and
// able to hold whoever asks it (the relay thread, in a sweep) until let go.
class TestClock {
public:
  Clock::time_point now() {
    std::unique_lock lk(mu_);
    if (holding_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !holding_; });
    }
    return Clock::now() + offset_;
  }
  void advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  void hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
    held_ = false;
  }
  void waitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration offset_{};
  bool holding_ = false, held_ = false;
};

// A listening socket on 127.0.0.1; with `answer`, a SOCKS5 proxy that grants
// every CONNECT and echoes, otherwise one that never accepts (connections
// wait in its backlog, their handshake unanswered).
class TestProxy {
public:
  explicit TestProxy(bool answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (answer) thread_ = std::thread([this] { serve(); });
  }
  ~TestProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

private:
  // One connection at a time is all these tests make.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::uint8_t buf[4096];
      bool ok = readFull(c, buf, 3) && ::write(c, "\x05\x00", 2) == 2 && readFull(c, buf, 10) &&
                ::write(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) == 10;
      ssize_t n;
      while (ok && (n = ::read(c, buf, sizeof buf)) > 0) ok = ::write(c, buf, static_cast<size_t>(n)) == n;
      ::close(c);
    }
  }
  static bool readFull(int fd, std::uint8_t* buf, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Rig {
  explicit Rig(std::uint16_t proxyPort, ForwarderLimits limits = {}) {
    Forwarder::Options fo;
    fo.proxyPort = proxyPort;
    fo.limits = limits;
    fo.clock = [this] { return clock.now(); };
    fo.onFailure = [this](const Error& e) {
      std::lock_guard lk(mu);
      failures.push_back(e.message());
    };
    auto f = Forwarder::start(adapter, fo);
    EXPECT_TRUE(f);
    if (f) fwd = std::move(*f);
    // Loopback stands in for the adapter's address.
    EXPECT_TRUE(fwd && fwd->listen(*IPAddress::parse("127.0.0.1"), 24));
  }
  ~Rig() {
    if (fwd) fwd->stop();
  }

  // The SYN the forwarder passes on to its listener, or nothing.
  std::optional<std::vector<std::uint8_t>> passOn(std::uint16_t sport) {
    adapter->inject(syn(sport));
    return adapter->written(5s);
  }

  // An application connection relayed to the proxy: what the kernel would
  // do with the re-addressed SYN, done here by a socket on the fake address
  // (the first of the network other than the adapter's own) and a port free
  // on it.
  int relayed() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(v4("127.0.0.2"));
    socklen_t len = sizeof from;
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&from), &len) != 0) {
      ::close(s);
      return -1;
    }
    auto toListener = passOn(ntohs(from.sin_port));
    if (!toListener || get32(&(*toListener)[12]) != v4("127.0.0.2") ||
        get16(&(*toListener)[20]) != ntohs(from.sin_port)) {
      ::close(s);
      return -1;
    }
    to.sin_addr.s_addr = htonl(get32(&(*toListener)[16]));
    to.sin_port = htons(get16(&(*toListener)[22]));
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }

  std::shared_ptr<platform::fake::FakeNetwork> net = std::make_shared<platform::fake::FakeNetwork>();
  std::shared_ptr<platform::fake::FakePacketAdapter> adapter =
      std::make_shared<platform::fake::FakePacketAdapter>(net, 7, "Velmora", 65520);
  TestClock clock;
  std::mutex mu;
  std::vector<std::string> failures;
  std::unique_ptr<Forwarder> fwd;
};

bool echoes(int s) {
  if (::write(s, "ping", 4) != 4) return false;
  char buf[4];
  std::size_t got = 0;
  pollfd p{s, POLLIN, 0};
  while (got < 4 && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::read(s, buf + got, 4 - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return got == 4 && std::memcmp(buf, "ping", 4) == 0;
}

// True once the connection has ended (a reset or an end of stream).
bool ended(int s) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  return ::read(s, &c, 1) <= 0;
}

TEST(ForwarderLimits, RefusesTcpFlowsBeyondTheCapWithAReset) {
  Rig rig(9, ForwarderLimits{2, 256, 300s});
  for (std::uint16_t port : {40000, 40001}) {
    auto passed = rig.passOn(port);
    ASSERT_TRUE(passed);
    EXPECT_EQ(get32(&(*passed)[16]), v4("127.0.0.1")) << port;
  }
  // The third flow gets a reset from the destination it asked for, as a
  // refused connection would.
  const auto sent = syn(40002);
  auto refused = rig.passOn(40002);
  ASSERT_TRUE(refused);
  const auto& r = *refused;
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(checksum(r.data(), 20), 0);
  std::uint32_t pseudo = get16(&r[12]) + get16(&r[14]) + get16(&r[16]) + get16(&r[18]) + 6u + 20u;
  EXPECT_EQ(checksum(&r[20], 20, pseudo), 0);
  EXPECT_EQ(get32(&r[12]), v4("203.0.113.5"));
  EXPECT_EQ(get32(&r[16]), v4("127.0.0.1"));
  EXPECT_EQ(get16(&r[20]), 443);
  EXPECT_EQ(get16(&r[22]), 40002);
  EXPECT_EQ(get32(&r[28]), get32(&sent[24]) + 1);
  EXPECT_EQ(r[33], 0x14) << "RST and ACK";
  EXPECT_EQ(rig.fwd->stats().tcpRefused, 1u);
  EXPECT_EQ(rig.fwd->stats().tcpFlows, 2u);

  // Flows that were never accepted give their place up in time.
  rig.clock.advance(31s);
  rig.fwd->sweep();
  EXPECT_EQ(rig.fwd->stats().tcpFlows, 0u);
  auto admitted = rig.passOn(40003);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(get32(&(*admitted)[16]), v4("127.0.0.1"));
}

TEST(ForwarderLimits, ResetsRelaysQuietLongerThanTheirStageAllows) {
  struct Case {
    const char* name;
    bool proxyAnswers;  // else the relay waits in its SOCKS handshake
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      {"open and idle", true, 120s},
      {"handshake unanswered", false, std::chrono::seconds(Forwarder::kHandshakeLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy(c.proxyAnswers);
    Rig rig(proxy.port(), ForwarderLimits{16, 16, 120s});
    const int app = rig.relayed();
    ASSERT_GE(app, 0);
    ASSERT_TRUE(eventually([&] { return rig.fwd->stats().tcpRelays == 1; }));
    if (c.proxyAnswers) {
      ASSERT_TRUE(echoes(app));
    }

    // Quiet, but within the limit.
    rig.clock.advance(c.limit - 5s);
    rig.fwd->sweep();
    EXPECT_EQ(rig.fwd->stats().tcpRelays, 1u);
    if (c.proxyAnswers) {
      EXPECT_TRUE(echoes(app));  // and traffic starts the wait again
      rig.clock.advance(c.limit - 5s);
      rig.fwd->sweep();
      EXPECT_EQ(rig.fwd->stats().tcpRelays, 1u);
    }

    // Past the limit however late the relay noted its last traffic.
    rig.clock.advance(c.limit + 10s);
    rig.fwd->sweep();
    EXPECT_EQ(rig.fwd->stats().tcpRelays, 0u);
    EXPECT_TRUE(ended(app));
    ::close(app);
  }
}

TEST(ForwarderLimits, QueuesOnlyABoundedNumberOfDatagrams) {
  struct Case {
    std::size_t payload;
    std::size_t sent;
    std::size_t queued;  // what the bound lets wait
  };
  const Case cases[] = {
      {100, Forwarder::kUdpQueueDatagrams + 100, Forwarder::kUdpQueueDatagrams},
      {60000, 60, Forwarder::kUdpQueueBytes / 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    TestProxy proxy(false);
    Rig rig(proxy.port());
    // The relay thread is held inside a sweep while the application sends.
    rig.clock.hold();
    std::thread sweeper([&] { rig.fwd->sweep(); });
    rig.clock.waitHeld();
    for (std::size_t i = 0; i < c.sent; ++i) {
      rig.adapter->inject(datagram(static_cast<std::uint16_t>(42000 + i % 4), c.payload));
    }
    EXPECT_TRUE(eventually([&] {
      auto s = rig.fwd->stats();
      return s.udpQueued + s.udpDropped == c.sent;
    }));
    EXPECT_EQ(rig.fwd->stats().udpQueued, c.queued);
    EXPECT_EQ(rig.fwd->stats().udpDropped, c.sent - c.queued);
    rig.clock.release();
    sweeper.join();
    EXPECT_TRUE(eventually([&] { return rig.fwd->stats().udpQueued == 0; }));
  }
}

TEST(ForwarderLimits, RefusesNewUdpAssociationsAtTheCapAndKeepsTheOpenOnes) {
  TestProxy proxy(false);  // associations stay in their handshake
  Rig rig(proxy.port(), ForwarderLimits{16, 2, 300s});
  for (std::uint16_t port : {43000, 43001, 43002}) rig.adapter->inject(datagram(port, 32));
  ASSERT_TRUE(eventually([&] { return rig.fwd->stats().udpRefused == 1; }));
  EXPECT_EQ(rig.fwd->stats().udpSessions, 2u);
  // An open association goes on taking datagrams.
  for (std::uint16_t port : {43000, 43001}) rig.adapter->inject(datagram(port, 32));
  rig.adapter->inject(datagram(43003, 32));
  ASSERT_TRUE(eventually([&] { return rig.fwd->stats().udpRefused == 2; }));
  EXPECT_EQ(rig.fwd->stats().udpSessions, 2u);
}

TEST(ForwarderLimits, AnAdapterThatStopsIsReportedOnceAndAStopIsNot) {
  {
    Rig rig(9);
    rig.adapter->close();  // as when the device goes away underneath
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(rig.mu);
      return !rig.failures.empty();
    }));
    rig.fwd->stop();
    std::lock_guard lk(rig.mu);
    EXPECT_EQ(rig.failures, std::vector<std::string>{"the adapter was closed"});
  }
  {
    Rig rig(9);
    rig.fwd->stop();
    std::lock_guard lk(rig.mu);
    EXPECT_TRUE(rig.failures.empty());
  }
}

}  // namespace
}  // namespace velmora::vpnmanager
