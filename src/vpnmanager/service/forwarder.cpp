#include "vpnmanager/service/forwarder.h"

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/log.h"

namespace velmora::vpnmanager {

using Clock = Forwarder::Clock;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// --- Packet surgery.

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kAck = 0x10;

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// An address field and the checksums that cover it.
void replace32(std::uint8_t* field, std::uint32_t to, std::uint8_t* ipSum, std::uint8_t* l4Sum) {
  const std::uint32_t from = get32(field);
  for (int shift : {16, 0}) {
    const auto f = static_cast<std::uint16_t>(from >> shift);
    const auto t = static_cast<std::uint16_t>(to >> shift);
    checksumReplace16(ipSum, f, t);
    checksumReplace16(l4Sum, f, t);
  }
  put32(field, to);
}

void replace16(std::uint8_t* field, std::uint16_t to, std::uint8_t* l4Sum) {
  checksumReplace16(l4Sum, get16(field), to);
  put16(field, to);
}

struct FlowKey {
  std::uint32_t app = 0, dst = 0;
  std::uint16_t appPort = 0, dstPort = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    std::uint64_t h = (static_cast<std::uint64_t>(k.app) << 32 | k.dst) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(k.appPort) << 16 | k.dstPort));
  }
};

// One application TCP flow and the address it is given towards our listener.
struct Flow {
  enum class State { Pending, Relayed, Closed };
  FlowKey key;
  std::uint32_t fake = 0;
  std::uint16_t fakePort = 0;
  State state = State::Pending;
  Clock::time_point since;
};

std::uint64_t fakeKey(std::uint32_t addr, std::uint16_t port) {
  return static_cast<std::uint64_t>(addr) << 16 | port;
}

// A closed flow's address pair stays reserved while late segments may come.
constexpr auto kClosedFlowLinger = 60s;
constexpr auto kUnacceptedFlowLimit = 30s;
constexpr auto kSweepPeriod = 5s;
// A relay with one direction finished waits this long for the other.
constexpr auto kHalfClosedIdle = 60s;
constexpr std::size_t kRelayBuffer = 64 * 1024;
// What a UDP association holds while its proxy handshake runs.
constexpr std::size_t kPendingDatagrams = 8;
constexpr std::size_t kPendingBytes = 64 * 1024;
constexpr auto kRefusalReportPeriod = 10s;

// A refusal is logged when it first happens and then at most once a period,
// with the number since: a flood must not become a flood of log lines.
class RefusalReport {
public:
  RefusalReport(std::string what, std::string verb) : what_(std::move(what)), verb_(std::move(verb)) {}
  void note() {
    ++since_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_ < kRefusalReportPeriod) return;
    logging::warningf("forwarder: %s; %d %s since the last report", what_, since_, verb_);
    reported_ = true;
    last_ = now;
    since_ = 0;
  }

private:
  std::string what_, verb_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t since_ = 0;
};

}  // namespace

void checksumReplace16(std::uint8_t* sum, std::uint16_t from, std::uint16_t to) {
  std::uint32_t s = static_cast<std::uint16_t>(~get16(sum)) + static_cast<std::uint16_t>(~from) + to;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  put16(sum, static_cast<std::uint16_t>(~s));
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t initial) {
  std::uint64_t s = initial;
  std::size_t i = 0;
  for (; i + 1 < size; i += 2) s += get16(data + i);
  if (i < size) s += static_cast<std::uint32_t>(data[i]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// --- The forwarder.

class Forwarder::Impl {
public:
  Impl(std::shared_ptr<platform::PacketAdapter> adapter, Options options)
      : adapter_(std::move(adapter)),
        options_(std::move(options)),
        tcpCap_(sformat("%d TCP flows open, the most allowed", options_.limits.maxRelays), "refused"),
        udpCap_(sformat("%d UDP associations open, the most allowed", options_.limits.maxUdpSessions),
                "refused"),
        udpQueueFull_("the queue of UDP datagrams is full", "dropped"),
        work_(asio::make_work_guard(io_)),
        acceptor_(io_),
        sweeper_(io_) {}

  void run() {
    ioThread_ = std::thread([this] { io_.run(); });
    packetThread_ = std::thread([this] { packetLoop(); });
    asio::post(io_, [this] { periodicSweep(); });
  }

  Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }

  Result<void> listen(const platform::IPAddress& local, std::uint8_t prefixLength) {
    auto v4 = local.to4();
    if (!v4 || prefixLength == 0 || prefixLength > 30)
      return fail(errorf("forwarder: bad address %s", local.str()));
    std::error_code ec;
    const auto addr = asio::ip::make_address_v4(get32(v4->bytes.data()));
    tcp::acceptor acc(io_);
    acc.open(tcp::v4(), ec);
    if (!ec) acc.bind({addr, 0}, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(errorf("forwarder: listen on %s: %s", local.str(), ec.message()));
    const auto port = acc.local_endpoint(ec).port();
    const std::uint32_t mask = ~0u << (32 - prefixLength);
    auto accepting = std::make_shared<std::promise<void>>();
    auto done = accepting->get_future();
    asio::post(io_, [this, acc = std::move(acc), accepting]() mutable {
      acceptor_ = std::move(acc);
      accept();
      accepting->set_value();
    });
    done.wait();
    {
      std::lock_guard lk(natMu_);
      network_ = addr.to_uint() & mask;
      mask_ = mask;
      listenPort_ = port;
      local_ = addr.to_uint();
    }
    return {};
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    adapter_->close();
    if (packetThread_.joinable()) packetThread_.join();
    asio::post(io_, [this] { closeAll(); });
    work_.reset();
    if (ioThread_.joinable()) ioThread_.join();
  }

  ForwarderStats stats() {
    ForwarderStats s;
    {
      std::lock_guard lk(natMu_);
      s.tcpFlows = flows_.size();
    }
    s.tcpRelays = relays_.load();
    s.udpSessions = udpCount_.load();
    s.tcpRefused = tcpRefused_.load();
    s.udpRefused = udpRefused_.load();
    s.udpQueued = udpQueued_.load();
    s.udpDropped = udpDropped_.load();
    return s;
  }

  void sweep() {
    if (stopped_) return;
    // The second round runs the handlers of what the first one closed.
    for (bool expire : {true, false}) {
      auto done = std::make_shared<std::promise<void>>();
      auto ran = done->get_future();
      asio::post(io_, [this, expire, done] {
        if (expire) expireAll();
        done->set_value();
      });
      ran.wait();
    }
  }

private:
  class TcpRelay;
  class UdpSession;

  // --- Packets from the adapter.

  void packetLoop() {
    std::vector<std::uint8_t> buf(std::min<std::size_t>(adapter_->mtu(), 65535) + 64);
    for (;;) {
      auto n = adapter_->read(buf.data(), buf.size());
      if (n && *n > 0) {
        handlePacket(buf.data(), *n);
        continue;
      }
      if (stopped_) return;
      // Nothing can flow any more; whoever reports the tunnel up must learn it.
      Error why = n ? Error("the adapter was closed") : errorf("reading the adapter: %w", n.error());
      logging::errorf("forwarder: stopped carrying packets: %v", why);
      if (options_.onFailure) options_.onFailure(why);
      return;
    }
  }

  void handlePacket(std::uint8_t* p, std::size_t n) {
    if (n < 20 || p[0] >> 4 != 4) return;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = get16(p + 2);
    if (ihl < 20 || total < ihl || total > n) return;
    // Fragments: with the adapter's large MTU only oversized UDP is cut up.
    if (get16(p + 6) & 0x3fff) return;
    const std::uint32_t src = get32(p + 12), dst = get32(p + 16);
    if (p[9] == kProtoTcp && total >= ihl + 20) {
      handleTcp(p, total, ihl, src, dst);
    } else if (p[9] == kProtoUdp && total >= ihl + 8) {
      handleUdp(p, total, ihl, src, dst);
    }
  }

  bool inNetwork(std::uint32_t a) const { return mask_ != 0 && (a & mask_) == network_; }

  void handleTcp(std::uint8_t* p, std::size_t n, std::size_t ihl, std::uint32_t src, std::uint32_t dst) {
    std::uint8_t* t = p + ihl;
    const std::uint16_t sport = get16(t), dport = get16(t + 2);
    const std::uint8_t flags = t[13];
    std::shared_ptr<Flow> flow;
    std::uint32_t local;
    std::uint16_t listenPort;
    bool refuse = false;
    {
      std::lock_guard lk(natMu_);
      local = local_;
      listenPort = listenPort_;
      if (local == 0) return;  // not addressed yet: the application retries its SYN
      if (src == local && sport == listenPort) {
        // The listener answering: back to the application, from the
        // destination it asked for.
        auto it = byFake_.find(fakeKey(dst, dport));
        if (it == byFake_.end()) return;
        flow = it->second;
      } else {
        if (inNetwork(dst)) return;
        const FlowKey key{src, dst, sport, dport};
        const bool opening = (flags & (kSyn | kAck)) == kSyn;
        auto it = flows_.find(key);
        if (it != flows_.end()) {
          flow = it->second;
          if (flow->state == Flow::State::Closed && opening) {
            // The same four-tuple, opened again.
            if (active_ >= options_.limits.maxRelays) {
              refuse = true;
            } else {
              flow->state = Flow::State::Pending;
              flow->since = now();
              ++active_;
            }
          }
        } else {
          if (!opening) return;
          if (active_ >= options_.limits.maxRelays) {
            refuse = true;
          } else {
            flow = addFlow(key);
            if (!flow) return;
          }
        }
        if (refuse) {
          ++tcpRefused_;
          tcpCap_.note();
        }
      }
    }
    if (refuse) {
      sendReset(p, ihl, n);
      return;
    }
    std::uint8_t* ipSum = p + 10;
    std::uint8_t* tcpSum = t + 16;
    if (src == local && sport == listenPort) {
      replace32(p + 12, flow->key.dst, ipSum, tcpSum);
      replace32(p + 16, flow->key.app, ipSum, tcpSum);
      replace16(t, flow->key.dstPort, tcpSum);
      replace16(t + 2, flow->key.appPort, tcpSum);
    } else {
      replace32(p + 12, flow->fake, ipSum, tcpSum);
      replace32(p + 16, local, ipSum, tcpSum);
      replace16(t, flow->fakePort, tcpSum);
      replace16(t + 2, listenPort, tcpSum);
    }
    (void)adapter_->write(p, n);
  }

  // The answer to a SYN refused at the cap: a reset from the destination, so
  // the application sees a refused connection at once.
  void sendReset(const std::uint8_t* syn, std::size_t ihl, std::size_t total) {
    const std::uint8_t* t = syn + ihl;
    const std::size_t tcpHeader = static_cast<std::size_t>(t[12] >> 4) * 4;
    const auto data = static_cast<std::uint32_t>(total > ihl + tcpHeader ? total - ihl - tcpHeader : 0);
    std::uint8_t r[40] = {};
    r[0] = 0x45;
    put16(r + 2, sizeof r);
    r[8] = 64;
    r[9] = kProtoTcp;
    std::copy(syn + 16, syn + 20, r + 12);
    std::copy(syn + 12, syn + 16, r + 16);
    put16(r + 10, checksum(r, 20));
    std::uint8_t* rt = r + 20;
    std::copy(t + 2, t + 4, rt);
    std::copy(t, t + 2, rt + 2);
    put32(rt + 8, get32(t + 4) + 1 + data);  // acknowledges the SYN and what came with it
    rt[12] = 5 << 4;
    rt[13] = kRst | kAck;
    const std::uint32_t pseudo =
        get16(r + 12) + get16(r + 14) + get16(r + 16) + get16(r + 18) + kProtoTcp + 20u;
    put16(rt + 16, checksum(rt, 20, pseudo));
    (void)adapter_->write(r, sizeof r);
  }

  // natMu_ held. The application's port is kept; the address is the first
  // host of the adapter's network (other than ours) not yet paired with it.
  std::shared_ptr<Flow> addFlow(const FlowKey& key) {
    // Closed flows only linger for late segments; a table grown large by
    // quick openings gives them up early rather than grow further.
    if (flows_.size() >= 4 * options_.limits.maxRelays + 64) {
      for (auto it = flows_.begin(); it != flows_.end();) {
        if (it->second->state == Flow::State::Closed) {
          byFake_.erase(fakeKey(it->second->fake, it->second->fakePort));
          it = flows_.erase(it);
        } else {
          ++it;
        }
      }
    }
    const std::uint32_t hosts = ~mask_ - 1;
    for (std::uint32_t i = 0; i < hosts; ++i) {
      const std::uint32_t fake = network_ + 1 + (nextFake_ + i) % hosts;
      if (fake == local_ || byFake_.contains(fakeKey(fake, key.appPort))) continue;
      nextFake_ = (nextFake_ + i + 1) % hosts;
      auto f = std::make_shared<Flow>();
      f->key = key;
      f->fake = fake;
      f->fakePort = key.appPort;
      f->since = now();
      ++active_;
      flows_[key] = f;
      byFake_[fakeKey(fake, key.appPort)] = f;
      return f;
    }
    return nullptr;
  }

  std::shared_ptr<Flow> flowOf(const tcp::endpoint& peer) {
    if (!peer.address().is_v4()) return nullptr;
    std::lock_guard lk(natMu_);
    auto it = byFake_.find(fakeKey(peer.address().to_v4().to_uint(), peer.port()));
    if (it == byFake_.end() || it->second->state != Flow::State::Pending) return nullptr;
    it->second->state = Flow::State::Relayed;
    return it->second;
  }

  void flowClosed(const std::shared_ptr<Flow>& f) {
    std::lock_guard lk(natMu_);
    if (f->state != Flow::State::Closed) --active_;
    f->state = Flow::State::Closed;
    f->since = now();
  }

  // io thread.
  void periodicSweep() {
    expireAll();
    if (stopped_) return;
    sweeper_.expires_after(kSweepPeriod);
    sweeper_.async_wait([this](std::error_code ec) {
      if (!ec) periodicSweep();
    });
  }

  // io thread.
  void expireAll() {
    const auto now = this->now();
    {
      std::lock_guard lk(natMu_);
      for (auto it = flows_.begin(); it != flows_.end();) {
        const auto& f = *it->second;
        const bool stale = (f.state == Flow::State::Closed && now - f.since > kClosedFlowLinger) ||
                           (f.state == Flow::State::Pending && now - f.since > kUnacceptedFlowLimit);
        if (stale) {
          if (f.state != Flow::State::Closed) --active_;
          byFake_.erase(fakeKey(f.fake, f.fakePort));
          it = flows_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto it = udp_.begin(); it != udp_.end();) {
      if (now - it->second->lastUsed > options_.udpIdle) {
        it->second->close();
        it = udp_.erase(it);
      } else {
        ++it;
      }
    }
    udpCount_ = udp_.size();
    for (auto it = live_.begin(); it != live_.end();) {
      if (auto r = it->lock()) {
        r->expire(now);
        ++it;
      } else {
        it = live_.erase(it);
      }
    }
  }

  // --- TCP: the listener's connections spliced to SOCKS5 CONNECT.

  void accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        auto t = std::make_shared<asio::steady_timer>(io_, 100ms);
        t->async_wait([this, t](std::error_code e) {
          if (!e && acceptor_.is_open()) accept();
        });
        return;
      }
      {
        std::error_code ignored;
        auto flow = flowOf(s.remote_endpoint(ignored));
        if (flow) {
          auto relay = std::make_shared<TcpRelay>(*this, std::move(s), flow);
          track(relay);
          relay->start();
        } else {
          reset(s);  // nobody we re-addressed: another local program
        }
      }
      accept();
    });
  }

  static void reset(tcp::socket& s) {
    std::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  void track(const std::shared_ptr<TcpRelay>& r) {
    for (auto it = live_.begin(); it != live_.end();) it = it->expired() ? live_.erase(it) : std::next(it);
    live_.push_back(r);
  }

  class TcpRelay : public std::enable_shared_from_this<TcpRelay> {
  public:
    TcpRelay(Impl& owner, tcp::socket app, std::shared_ptr<Flow> flow)
        : owner_(owner), app_(std::move(app)), proxy_(owner.io_), flow_(std::move(flow)) {
      ++owner_.relays_;
    }
    ~TcpRelay() {
      --owner_.relays_;
      owner_.flowClosed(flow_);
    }

    void start() {
      auto self = shared_from_this();
      lastActive_ = owner_.now();
      proxy_.async_connect({asio::ip::address_v4::loopback(), owner_.options_.proxyPort},
                           [self](std::error_code ec) {
                             if (ec) return self->abort();
                             self->greet();
                           });
    }

    void close() {
      std::error_code ignored;
      app_.close(ignored);
      proxy_.close(ignored);
    }

    // Resets a relay that has been quiet too long for its stage: a SOCKS
    // handshake that stalls, an open relay with no traffic, or one whose
    // other direction never finishes.
    void expire(Clock::time_point now) {
      const auto limit = stage_ == Stage::Handshake ? std::chrono::seconds(Forwarder::kHandshakeLimit)
                         : stage_ == Stage::Open    ? owner_.options_.limits.relayIdle
                                                    : std::chrono::seconds(kHalfClosedIdle);
      if (stage_ == Stage::Done || now - lastActive_ <= limit) return;
      logging::debugf("forwarder: a relay quiet for %ds is reset",
                      std::chrono::duration_cast<std::chrono::seconds>(now - lastActive_).count());
      abort();
    }

  private:
    void greet() {
      auto self = shared_from_this();
      hs_[0] = 5, hs_[1] = 1, hs_[2] = 0;
      asio::async_write(proxy_, asio::buffer(hs_, 3), [self](std::error_code ec, std::size_t) {
        if (ec) return self->abort();
        asio::async_read(self->proxy_, asio::buffer(self->hs_, 2), [self](std::error_code ec, std::size_t) {
          if (ec || self->hs_[0] != 5 || self->hs_[1] != 0) return self->abort();
          self->request();
        });
      });
    }

    void request() {
      auto self = shared_from_this();
      hs_[0] = 5, hs_[1] = 1, hs_[2] = 0, hs_[3] = 1;
      put32(hs_ + 4, flow_->key.dst);
      put16(hs_ + 8, flow_->key.dstPort);
      asio::async_write(proxy_, asio::buffer(hs_, 10), [self](std::error_code ec, std::size_t) {
        if (ec) return self->abort();
        asio::async_read(self->proxy_, asio::buffer(self->hs_, 5), [self](std::error_code ec, std::size_t) {
          if (ec || self->hs_[0] != 5 || self->hs_[1] != 0) return self->abort();
          // The bound address: four, sixteen or 1+length bytes, then the port.
          const std::size_t rest = self->hs_[3] == 1   ? 4 + 2 - 1
                                   : self->hs_[3] == 4 ? 16 + 2 - 1
                                   : self->hs_[3] == 3 ? self->hs_[4] + 2
                                                       : 0;
          if (rest == 0) return self->abort();
          asio::async_read(self->proxy_, asio::buffer(self->hs_ + 5, rest),
                           [self](std::error_code ec, std::size_t) {
                             if (ec) return self->abort();
                             self->stage_ = Stage::Open;
                             self->lastActive_ = self->owner_.now();
                             self->pump(self->app_, self->proxy_, self->up_);
                             self->pump(self->proxy_, self->app_, self->down_);
                           });
        });
      });
    }

    void pump(tcp::socket& from, tcp::socket& to, std::array<std::uint8_t, kRelayBuffer>& buf) {
      auto self = shared_from_this();
      from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](std::error_code ec, std::size_t n) {
        self->lastActive_ = self->owner_.now();
        if (ec == asio::error::eof) {
          std::error_code ignored;
          to.shutdown(tcp::socket::shutdown_send, ignored);
          self->stage_ = Stage::HalfClosed;
          if (++self->halfClosed_ == 2) {
            self->stage_ = Stage::Done;
            self->close();
          }
          return;
        }
        if (ec) return self->abort();
        asio::async_write(to, asio::buffer(buf, n),
                          [self, &from, &to, &buf](std::error_code ec, std::size_t) {
                            if (ec) return self->abort();
                            self->lastActive_ = self->owner_.now();
                            self->pump(from, to, buf);
                          });
      });
    }

    // The application learns of the failure by a reset, as from a refused
    // connection.
    void abort() {
      std::error_code ignored;
      stage_ = Stage::Done;
      reset(app_);
      proxy_.close(ignored);
    }

    enum class Stage { Handshake, Open, HalfClosed, Done };

    Impl& owner_;
    tcp::socket app_, proxy_;
    std::shared_ptr<Flow> flow_;
    Stage stage_ = Stage::Handshake;
    Clock::time_point lastActive_;
    std::uint8_t hs_[262];
    int halfClosed_ = 0;
    std::array<std::uint8_t, kRelayBuffer> up_, down_;
  };

  // --- UDP: one SOCKS5 association per application socket.

  void handleUdp(const std::uint8_t* p, std::size_t n, std::size_t ihl, std::uint32_t src,
                 std::uint32_t dst) {
    {
      std::lock_guard lk(natMu_);
      if (local_ == 0 || inNetwork(dst)) return;
    }
    const std::uint8_t* u = p + ihl;
    const std::size_t len = get16(u + 4);
    if (len < 8 || ihl + len > n) return;
    // The relay thread may fall behind a sender: what it has not taken yet is
    // bounded, and a datagram beyond the bound is dropped as a full link would.
    const std::size_t size = len - 8;
    if (udpQueued_ >= kUdpQueueDatagrams || udpQueuedBytes_ + size > kUdpQueueBytes) {
      ++udpDropped_;
      udpQueueFull_.note();
      return;
    }
    ++udpQueued_;
    udpQueuedBytes_ += size;
    Datagram d;
    d.app = src;
    d.appPort = get16(u);
    d.dst = dst;
    d.dstPort = get16(u + 2);
    d.payload.assign(u + 8, u + len);
    asio::post(io_, [this, d = std::move(d)]() mutable {
      --udpQueued_;
      udpQueuedBytes_ -= d.payload.size();
      udpSend(std::move(d));
    });
  }

  struct Datagram {
    std::uint32_t app = 0, dst = 0;
    std::uint16_t appPort = 0, dstPort = 0;
    std::vector<std::uint8_t> payload;
  };

  void udpSend(Datagram d) {
    if (stopped_) return;
    const auto key = fakeKey(d.app, d.appPort);
    auto it = udp_.find(key);
    if (it == udp_.end()) {
      // At the cap a new association is refused; the ones in use keep going.
      if (udp_.size() >= options_.limits.maxUdpSessions) {
        ++udpRefused_;
        udpCap_.note();
        return;
      }
      auto s = std::make_shared<UdpSession>(*this, d.app, d.appPort);
      it = udp_.emplace(key, s).first;
      udpCount_ = udp_.size();
      s->start();
    }
    it->second->send(std::move(d));
  }

  void udpEnded(const UdpSession* s) {
    auto it = udp_.find(fakeKey(s->app, s->appPort));
    if (it != udp_.end() && it->second.get() == s) udp_.erase(it);
    udpCount_ = udp_.size();
  }

  // A datagram from the proxy, as the adapter's packet to the application.
  void deliver(std::uint32_t app, std::uint16_t appPort, std::uint32_t from, std::uint16_t fromPort,
               const std::uint8_t* payload, std::size_t size) {
    const std::size_t total = 28 + size;
    if (total > adapter_->mtu() || total > 65535) return;
    out_.assign(total, 0);
    std::uint8_t* p = out_.data();
    p[0] = 0x45;
    put16(p + 2, static_cast<std::uint16_t>(total));
    put16(p + 4, ++ipId_);
    p[8] = 64;
    p[9] = kProtoUdp;
    put32(p + 12, from);
    put32(p + 16, app);
    put16(p + 10, checksum(p, 20));
    std::uint8_t* u = p + 20;
    put16(u, fromPort);
    put16(u + 2, appPort);
    put16(u + 4, static_cast<std::uint16_t>(8 + size));
    std::copy(payload, payload + size, u + 8);
    // The pseudo-header: addresses, protocol, length.
    std::uint32_t pseudo =
        (from >> 16) + (from & 0xffff) + (app >> 16) + (app & 0xffff) + kProtoUdp + 8 + size;
    std::uint16_t sum = checksum(u, 8 + size, pseudo);
    put16(u + 6, sum == 0 ? 0xffff : sum);
    (void)adapter_->write(p, total);
  }

  class UdpSession : public std::enable_shared_from_this<UdpSession> {
  public:
    UdpSession(Impl& owner, std::uint32_t app, std::uint16_t appPort)
        : app(app), appPort(appPort), owner_(owner), control_(owner.io_), udp_(owner.io_) {}

    const std::uint32_t app;
    const std::uint16_t appPort;
    Clock::time_point lastUsed;

    void start() {
      lastUsed = owner_.now();
      auto self = shared_from_this();
      control_.async_connect({asio::ip::address_v4::loopback(), owner_.options_.proxyPort},
                             [self](std::error_code ec) {
                               if (ec) return self->fail();
                               self->greet();
                             });
    }

    void send(Datagram d) {
      lastUsed = owner_.now();
      if (!ready_) {
        if (pending_.size() < kPendingDatagrams && pendingBytes_ + d.payload.size() <= kPendingBytes) {
          pendingBytes_ += d.payload.size();
          pending_.push_back(std::move(d));
        }
        return;
      }
      std::uint8_t header[10] = {0, 0, 0, 1};
      put32(header + 4, d.dst);
      put16(header + 8, d.dstPort);
      std::array<asio::const_buffer, 2> bufs = {asio::buffer(header), asio::buffer(d.payload)};
      std::error_code ec;
      udp_.send(bufs, 0, ec);  // a full socket buffer drops the datagram, as a network would
    }

    void close() {
      std::error_code ignored;
      closed_ = true;
      control_.close(ignored);
      udp_.close(ignored);
    }

  private:
    void greet() {
      auto self = shared_from_this();
      hs_[0] = 5, hs_[1] = 1, hs_[2] = 0;
      asio::async_write(control_, asio::buffer(hs_, 3), [self](std::error_code ec, std::size_t) {
        if (ec) return self->fail();
        asio::async_read(self->control_, asio::buffer(self->hs_, 2), [self](std::error_code ec, std::size_t) {
          if (ec || self->hs_[0] != 5 || self->hs_[1] != 0) return self->fail();
          self->associate();
        });
      });
    }

    void associate() {
      auto self = shared_from_this();
      const std::uint8_t req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
      std::copy(req, req + 10, hs_);
      asio::async_write(control_, asio::buffer(hs_, 10), [self](std::error_code ec, std::size_t) {
        if (ec) return self->fail();
        asio::async_read(self->control_, asio::buffer(self->hs_, 10),
                         [self](std::error_code ec, std::size_t) {
                           // Only an IPv4 relay address is expected from a local proxy.
                           if (ec || self->hs_[0] != 5 || self->hs_[1] != 0 || self->hs_[3] != 1)
                             return self->fail();
                           auto relay = asio::ip::address_v4(get32(self->hs_ + 4));
                           if (relay.is_unspecified()) relay = asio::ip::address_v4::loopback();
                           std::error_code e;
                           self->udp_.open(udp::v4(), e);
                           if (!e) self->udp_.connect({relay, get16(self->hs_ + 8)}, e);
                           if (!e) self->udp_.non_blocking(true, e);
                           if (e) return self->fail();
                           self->ready_ = true;
                           for (auto& d : self->pending_) self->send(std::move(d));
                           self->pending_.clear();
                           self->receive();
                           self->watchControl();
                         });
      });
    }

    void receive() {
      auto self = shared_from_this();
      udp_.async_wait(udp::socket::wait_read, [self](std::error_code ec) {
        if (ec) return;
        auto& buf = self->owner_.udpBuf_;
        for (;;) {
          std::error_code e;
          const std::size_t n = self->udp_.receive(asio::buffer(buf), 0, e);
          if (e) break;
          // RSV RSV FRAG ATYP(IPv4) ADDR PORT DATA; fragments are not used.
          if (n < 10 || buf[2] != 0 || buf[3] != 1) continue;
          self->lastUsed = self->owner_.now();
          self->owner_.deliver(self->app, self->appPort, get32(buf.data() + 4), get16(buf.data() + 8),
                               buf.data() + 10, n - 10);
        }
        if (!self->closed_) self->receive();
      });
    }

    // The association lives as long as its control connection.
    void watchControl() {
      auto self = shared_from_this();
      control_.async_read_some(asio::buffer(hs_), [self](std::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (!ec) return self->watchControl();
        self->fail();
      });
    }

    void fail() {
      if (closed_) return;
      close();
      owner_.udpEnded(this);
    }

    Impl& owner_;
    tcp::socket control_;
    udp::socket udp_;
    std::uint8_t hs_[16];
    bool ready_ = false;
    bool closed_ = false;
    std::vector<Datagram> pending_;
    std::size_t pendingBytes_ = 0;
  };

  void closeAll() {
    std::error_code ignored;
    acceptor_.close(ignored);
    sweeper_.cancel();
    for (auto& w : live_) {
      if (auto r = w.lock()) r->close();
    }
    live_.clear();
    for (auto& [key, s] : udp_) s->close();
    udp_.clear();
    udpCount_ = 0;
  }

  std::shared_ptr<platform::PacketAdapter> adapter_;
  Options options_;
  std::atomic<bool> stopped_{false};

  std::mutex natMu_;
  std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> flows_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Flow>> byFake_;
  std::uint32_t local_ = 0, network_ = 0, mask_ = 0, nextFake_ = 0;
  std::uint16_t listenPort_ = 0;
  std::size_t active_ = 0;  // flows not closed: the ones the cap counts
  RefusalReport tcpCap_;    // packet thread, natMu_ held
  std::atomic<std::size_t> relays_{0};
  std::atomic<std::size_t> udpCount_{0};
  std::atomic<std::size_t> tcpRefused_{0}, udpRefused_{0}, udpDropped_{0};
  // Datagrams between the packet thread and the io thread.
  std::atomic<std::size_t> udpQueued_{0}, udpQueuedBytes_{0};
  RefusalReport udpCap_;        // io thread
  RefusalReport udpQueueFull_;  // packet thread

  // io thread only. What a relay touches when it goes is declared before
  // the io_context, so it outlives every handler.
  std::list<std::weak_ptr<TcpRelay>> live_;
  std::array<std::uint8_t, 65536> udpBuf_;
  std::vector<std::uint8_t> out_;
  std::uint16_t ipId_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweeper_;
  std::unordered_map<std::uint64_t, std::shared_ptr<UdpSession>> udp_;

  std::thread ioThread_, packetThread_;
};

Result<std::unique_ptr<Forwarder>> Forwarder::start(std::shared_ptr<platform::PacketAdapter> adapter,
                                                    Options options) {
  if (!adapter) return fail("forwarder: no adapter");
  if (options.proxyPort == 0) return fail("forwarder: no proxy port");
  if (options.limits.maxRelays == 0 || options.limits.maxUdpSessions == 0)
    return fail("forwarder: a cap of zero would refuse everything");
  auto impl = std::make_unique<Impl>(std::move(adapter), std::move(options));
  impl->run();
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(impl)));
}

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Forwarder::~Forwarder() {
  stop();
}
Result<void> Forwarder::listen(const platform::IPAddress& local, std::uint8_t prefixLength) {
  return impl_->listen(local, prefixLength);
}
void Forwarder::stop() {
  impl_->stop();
}
ForwarderStats Forwarder::stats() const {
  return impl_->stats();
}
void Forwarder::sweep() {
  impl_->sweep();
}

}  // namespace velmora::vpnmanager
