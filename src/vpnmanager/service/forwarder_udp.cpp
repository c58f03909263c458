// UDP through SOCKS5 UDP ASSOCIATE: one association per application socket,
// its datagrams queued (bounded) from the packet thread to the io thread.
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "vpnmanager/service/forwarder_impl.h"

namespace velmora::vpnmanager {

using namespace forwarding;
using asio::ip::udp;

// One SOCKS5 UDP association per application socket: start connects the control TCP connection to
// the proxy on loopback, greet and associate run the handshake, then the UDP socket is connected
// to the relay. Datagrams that arrive before then wait in pending_, and receive and watchControl
// run until close.
class Forwarder::Impl::UdpSession : public std::enable_shared_from_this<UdpSession> {
public:
  UdpSession(Impl& owner, std::uint32_t app, std::uint16_t appPort)
      : app(app), appPort(appPort), owner_(owner), control_(owner.io_), udp_(owner.io_) {}

  const std::uint32_t app;
  const std::uint16_t appPort;
  // Set by start, each send and each valid reply; expireUdp compares it with udpIdle.
  Clock::time_point lastUsed;

  void start() {
    lastUsed = owner_.now();
    // Each handler holds `self`, so the session outlives its removal from the map until its
    // pending operations complete.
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
      // Either bound drops the datagram silently, so a large datagram can be refused while the
      // count still has room.
      if (pending_.size() < kPendingDatagrams && pendingBytes_ + d.payload.size() <= kPendingBytes) {
        pendingBytes_ += d.payload.size();
        pending_.push_back(std::move(d));
      }
      return;
    }
    // SOCKS5 UDP request header: RSV RSV FRAG=0 ATYP=1, then 4 address bytes and 2 port bytes;
    // e.g. dstPort 53 puts 0x00 0x35 in bytes 8 and 9.
    std::uint8_t header[10] = {0, 0, 0, 1};
    put32(header + 4, d.dst);
    put16(header + 8, d.dstPort);
    // A gather send puts header and payload into one datagram without copying them together.
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(header), asio::buffer(d.payload)};
    std::error_code ec;
    udp_.send(bufs, 0, ec);  // a full socket buffer drops the datagram, as a network would
  }

  void close() {
    std::error_code ignored;
    // closed_ is set first, so handlers that complete with an error after the close see it and
    // neither re-arm nor call udpEnded.
    closed_ = true;
    control_.close(ignored);
    udp_.close(ignored);
  }

private:
  void greet() {
    auto self = shared_from_this();
    // Version 5 with one offered method, 0 (no authentication); the reply must be exactly 5, 0.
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
    // CMD 3 (UDP ASSOCIATE) with ATYP IPv4 and an all-zero address and port as the client's
    // source.
    const std::uint8_t req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    std::copy(req, req + 10, hs_);
    asio::async_write(control_, asio::buffer(hs_, 10), [self](std::error_code ec, std::size_t) {
      if (ec) return self->fail();
      asio::async_read(self->control_, asio::buffer(self->hs_, 10), [self](std::error_code ec, std::size_t) {
        // Only an IPv4 relay address is expected from a local proxy.
        if (ec || self->hs_[0] != 5 || self->hs_[1] != 0 || self->hs_[3] != 1) return self->fail();
        auto relay = asio::ip::address_v4(get32(self->hs_ + 4));
        // An unspecified bound address means the relay is on the proxy's host, which is loopback
        // here.
        if (relay.is_unspecified()) relay = asio::ip::address_v4::loopback();
        std::error_code e;
        self->udp_.open(udp::v4(), e);
        // Connecting lets send omit the address and limits received datagrams to the relay's.
        if (!e) self->udp_.connect({relay, get16(self->hs_ + 8)}, e);
        // Non-blocking, so send and the drain loop return would_block instead of stalling the io
        // thread.
        if (!e) self->udp_.non_blocking(true, e);
        if (e) return self->fail();
        self->ready_ = true;
        // ready_ is already true, so each send goes straight to the socket instead of back into
        // pending_.
        for (auto& d : self->pending_) self->send(std::move(d));
        self->pending_.clear();
        self->receive();
        self->watchControl();
      });
    });
  }

  void receive() {
    auto self = shared_from_this();
    // Waits for readability, then drains every queued datagram until the non-blocking receive
    // reports an error, then waits again.
    udp_.async_wait(udp::socket::wait_read, [self](std::error_code ec) {
      if (ec) return;
      // A buffer shared with other sessions; it is used only inside this synchronous loop.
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
      // An error on the wait, such as cancellation by close, ends the loop without re-arming.
      if (!self->closed_) self->receive();
    });
  }

  // The association lives as long as its control connection.
  void watchControl() {
    auto self = shared_from_this();
    // Anything the proxy sends on the control connection is discarded; only an error or end of
    // stream ends the association.
    control_.async_read_some(asio::buffer(hs_), [self](std::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (!ec) return self->watchControl();
      self->fail();
    });
  }

  // Runs once: closed_ makes later calls, including those from close's aborted handlers, return at
  // once.
  void fail() {
    if (closed_) return;
    close();
    owner_.udpEnded(this);
  }

  Impl& owner_;
  tcp::socket control_;
  udp::socket udp_;
  // Holds handshake requests and replies, then serves as the discard buffer of watchControl.
  std::uint8_t hs_[16];
  bool ready_ = false;
  bool closed_ = false;
  std::vector<Datagram> pending_;
  std::size_t pendingBytes_ = 0;
};

// Packet thread. Drops the packet when local_ is 0 or dst is inside the adapter's network, both
// read under natMu_.
void Forwarder::Impl::handleUdp(const std::uint8_t* p, std::size_t n, std::size_t ihl, std::uint32_t src,
                                std::uint32_t dst) {
  {
    std::lock_guard lk(natMu_);
    if (local_ == 0 || inNetwork(dst)) return;
  }
  const std::uint8_t* u = p + ihl;
  // The UDP length covers the header and data: len 20 gives 12 payload bytes; ihl + len > n
  // rejects a truncated packet.
  const std::size_t len = get16(u + 4);
  if (len < 8 || ihl + len > n) return;
  // The relay thread may fall behind a sender: what it has not taken yet is
  // bounded, and a datagram beyond the bound is dropped as a full link would.
  const std::size_t size = len - 8;
  // The counters rise here and fall in the posted handler, bounding what the io thread has not
  // taken yet.
  if (udpQueued_ >= kUdpQueueDatagrams || udpQueuedBytes_ + size > kUdpQueueBytes) {
    ++udpDropped_;
    udpQueueFull_.note();
    return;
  }
  ++udpQueued_;
  udpQueuedBytes_ += size;
  Datagram d;
  d.app = src;
  // Source port at offset 0, destination port at offset 2 of the UDP header.
  d.appPort = get16(u);
  d.dst = dst;
  d.dstPort = get16(u + 2);
  d.payload.assign(u + 8, u + len);
  asio::post(io_, [this, d = std::move(d)]() mutable {
    // Released as soon as the io thread takes the datagram, even if udpSend then drops it.
    --udpQueued_;
    udpQueuedBytes_ -= d.payload.size();
    udpSend(std::move(d));
  });
}

void Forwarder::Impl::udpSend(Datagram d) {
  if (stopped_) return;
  // Keyed by the application's address and port, so one socket's datagrams share one association.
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
    // The session is in the map before start, so its fail can find and remove it through udpEnded.
    it = udp_.emplace(key, s).first;
    udpCount_ = udp_.size();
    s->start();
  }
  // A new session queues this datagram in pending_ until its handshake completes.
  it->second->send(std::move(d));
}

void Forwarder::Impl::udpEnded(const UdpSession* s) {
  auto it = udp_.find(fakeKey(s->app, s->appPort));
  // The pointer check keeps a late fail from erasing a newer session stored under the same key.
  if (it != udp_.end() && it->second.get() == s) udp_.erase(it);
  udpCount_ = udp_.size();
}

// A datagram from the proxy, as the adapter's packet to the application.
void Forwarder::Impl::deliver(std::uint32_t app, std::uint16_t appPort, std::uint32_t from,
                              std::uint16_t fromPort, const std::uint8_t* payload, std::size_t size) {
  // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header; 100 payload bytes give
  // 128, and a total above the MTU is dropped.
  const std::size_t total = 28 + size;
  if (total > adapter_->mtu() || total > 65535) return;
  out_.assign(total, 0);
  std::uint8_t* p = out_.data();
  // Version 4 with a 5-word header; flags and fragment offset stay zero from assign.
  p[0] = 0x45;
  put16(p + 2, static_cast<std::uint16_t>(total));
  put16(p + 4, ++ipId_);
  p[8] = 64;
  p[9] = kProtoUdp;
  // The remote end is the source and the application the destination, so the packet reads as a
  // reply.
  put32(p + 12, from);
  put32(p + 16, app);
  // The checksum field is still zero here, as the header checksum requires.
  put16(p + 10, checksum(p, 20));
  std::uint8_t* u = p + 20;
  put16(u, fromPort);
  put16(u + 2, appPort);
  put16(u + 4, static_cast<std::uint16_t>(8 + size));
  std::copy(payload, payload + size, u + 8);
  // The pseudo-header: addresses, protocol, length.
  std::uint32_t pseudo = (from >> 16) + (from & 0xffff) + (app >> 16) + (app & 0xffff) + kProtoUdp + 8 + size;
  std::uint16_t sum = checksum(u, 8 + size, pseudo);
  // A computed 0 is sent as 0xffff, because a zero UDP checksum over IPv4 means no checksum.
  put16(u + 6, sum == 0 ? 0xffff : sum);
  (void)adapter_->write(p, total);
}

// io thread.
void Forwarder::Impl::expireUdp(Clock::time_point now) {
  // io thread only: an idle session is closed, which sets closed_ so it never calls udpEnded, then
  // erased.
  for (auto it = udp_.begin(); it != udp_.end();) {
    if (now - it->second->lastUsed > options_.udpIdle) {
      it->second->close();
      it = udp_.erase(it);
    } else {
      ++it;
    }
  }
  udpCount_ = udp_.size();
}

void Forwarder::Impl::closeUdp() {
  // Closing every session before clearing the map stops their pending handlers from re-arming.
  for (auto& [key, s] : udp_) s->close();
  udp_.clear();
  udpCount_ = 0;
}

}  // namespace velmora::vpnmanager
