// The listener's connections, each spliced to a SOCKS5 CONNECT to its flow's
// original destination.
#include <future>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/log.h"
#include "vpnmanager/service/forwarder_impl.h"

namespace velmora::vpnmanager {

using namespace forwarding;

// One connection accepted from the listener, spliced to a connection to the local SOCKS5 proxy.
// The relay is kept alive by the shared_ptr each pending handler captures; the owner's live_ holds
// only weak_ptrs. It goes through the stages Handshake, Open, HalfClosed and Done.
class Forwarder::Impl::TcpRelay : public std::enable_shared_from_this<TcpRelay> {
public:
  TcpRelay(Impl& owner, tcp::socket app, std::shared_ptr<Flow> flow)
      : owner_(owner), app_(std::move(app)), proxy_(owner.io_), flow_(std::move(flow)) {
    ++owner_.relays_;
  }
  // However the relay ends, its flow is marked closed here. That lowers the count the TCP cap
  // checks and starts the linger of the flow's address pair.
  ~TcpRelay() {
    --owner_.relays_;
    owner_.flowClosed(flow_);
  }

  void start() {
    auto self = shared_from_this();
    // Stamping lastActive_ here makes the handshake limit count from the start of the connect.
    lastActive_ = owner_.now();
    proxy_.async_connect({asio::ip::address_v4::loopback(), owner_.options_.proxyPort},
                         [self](std::error_code ec) {
                           if (ec) return self->abort();
                           self->greet();
                         });
  }

  // This is a plain close with no reset. Pending operations then complete with errors and release
  // their references, so the relay is destroyed.
  void close() {
    std::error_code ignored;
    app_.close(ignored);
    proxy_.close(ignored);
  }

  // Resets a relay that has been quiet too long for its stage: a SOCKS
  // handshake that stalls, an open relay with no traffic, or one whose
  // other direction never finishes.
  void expire(Clock::time_point now) {
    // For example, a handshake quiet for 11 s exceeds kHandshakeLimit and is reset at the next
    // sweep, up to kSweepPeriod late.
    const auto limit = stage_ == Stage::Handshake ? std::chrono::seconds(Forwarder::kHandshakeLimit)
                       : stage_ == Stage::Open    ? owner_.options_.limits.relayIdle
                                                  : std::chrono::seconds(kHalfClosedIdle);
    // A relay that is Done has already been closed or aborted and is left alone.
    if (stage_ == Stage::Done || now - lastActive_ <= limit) return;
    logging::debugf("forwarder: a relay quiet for %ds is reset",
                    std::chrono::duration_cast<std::chrono::seconds>(now - lastActive_).count());
    abort();
  }

private:
  void greet() {
    auto self = shared_from_this();
    // The greeting is version 5, one method, and method 0 (no authentication); the proxy must
    // answer 5, 0.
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
    // The request is version 5, CONNECT, a reserved zero and address type 1 (IPv4). With the
    // 4-byte address and 2-byte port written next, it is 10 bytes.
    hs_[0] = 5, hs_[1] = 1, hs_[2] = 0, hs_[3] = 1;
    put32(hs_ + 4, flow_->key.dst);
    put16(hs_ + 8, flow_->key.dstPort);
    asio::async_write(proxy_, asio::buffer(hs_, 10), [self](std::error_code ec, std::size_t) {
      if (ec) return self->abort();
      // Five bytes are read: version, reply, reserved, address type, and the first byte of the
      // address, which for a domain name is its length.
      asio::async_read(self->proxy_, asio::buffer(self->hs_, 5), [self](std::error_code ec, std::size_t) {
        if (ec || self->hs_[0] != 5 || self->hs_[1] != 0) return self->abort();
        // The bound address: four, sixteen or 1+length bytes, then the port.
        const std::size_t rest = self->hs_[3] == 1   ? 4 + 2 - 1
                                 : self->hs_[3] == 4 ? 16 + 2 - 1
                                 : self->hs_[3] == 3 ? self->hs_[4] + 2
                                                     : 0;
        // An unknown address type leaves the reply's length unknown, so the relay is aborted. The
        // bound address itself is never used.
        if (rest == 0) return self->abort();
        asio::async_read(self->proxy_, asio::buffer(self->hs_ + 5, rest),
                         [self](std::error_code ec, std::size_t) {
                           if (ec) return self->abort();
                           // Both pumps start only after the whole reply has been read, so none of
                           // its bytes reach the application.
                           self->stage_ = Stage::Open;
                           self->lastActive_ = self->owner_.now();
                           self->pump(self->app_, self->proxy_, self->up_);
                           self->pump(self->proxy_, self->app_, self->down_);
                         });
      });
    });
  }

  // Each direction writes all it has read before it reads again, and has its own buffer, so a
  // buffer is never used by two operations at once. The references to the sockets and buffer stay
  // valid because `self` keeps the relay alive.
  void pump(tcp::socket& from, tcp::socket& to, std::array<std::uint8_t, kRelayBuffer>& buf) {
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](std::error_code ec, std::size_t n) {
      self->lastActive_ = self->owner_.now();
      // On end of stream, the half-close is passed on by shutting the other socket's sending side.
      // Only when both directions have ended is the relay Done and closed.
      if (ec == asio::error::eof) {
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        // HalfClosed makes expire() use kHalfClosedIdle for the direction still open.
        self->stage_ = Stage::HalfClosed;
        if (++self->halfClosed_ == 2) {
          self->stage_ = Stage::Done;
          self->close();
        }
        return;
      }
      if (ec) return self->abort();
      asio::async_write(to, asio::buffer(buf, n), [self, &from, &to, &buf](std::error_code ec, std::size_t) {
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
    // Done is set first so a later sweep does not abort the relay again.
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
  // 262 bytes fit the largest reply: 5 bytes, up to 255 of domain name, and 2 of port.
  std::uint8_t hs_[262];
  int halfClosed_ = 0;
  std::array<std::uint8_t, kRelayBuffer> up_, down_;
};

Result<void> Forwarder::Impl::listen(const platform::IPAddress& local, std::uint8_t prefixLength) {
  auto v4 = local.to4();
  // Only IPv4 is accepted, with a prefix of 1 to 30; even a /30 then leaves addresses besides our
  // own for addFlow to use.
  if (!v4 || prefixLength == 0 || prefixLength > 30)
    return fail(errorf("forwarder: bad address %s", local.str()));
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(get32(v4->bytes.data()));
  tcp::acceptor acc(io_);
  acc.open(tcp::v4(), ec);
  // Port 0 lets the kernel choose the port, which is read back below.
  if (!ec) acc.bind({addr, 0}, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("forwarder: listen on %s: %s", local.str(), ec.message()));
  const auto port = acc.local_endpoint(ec).port();
  // For example, a prefix of 24 gives 0xffffff00.
  const std::uint32_t mask = ~0u << (32 - prefixLength);
  auto accepting = std::make_shared<std::promise<void>>();
  auto done = accepting->get_future();
  // acceptor_ is io-thread-only, so it is replaced and accept() is started there. Waiting for that
  // before local_ is published means handleTcp only re-addresses flows once the listener is
  // accepting. Until then it drops them.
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

void Forwarder::Impl::accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
    // These mean the acceptor was closed, by closeAll or by being replaced, and the loop ends.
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
      // The peer is the flow's fake address and port. flowOf moves a Pending flow to Relayed and
      // returns null for one that is unknown or already relayed.
      auto flow = flowOf(s.remote_endpoint(ignored));
      if (flow) {
        auto relay = std::make_shared<TcpRelay>(*this, std::move(s), flow);
        track(relay);
        relay->start();
      } else {
        reset(s);  // nobody we re-addressed: another local program
      }
    }
    // The loop is re-armed for every connection, whether it was relayed or reset.
    accept();
  });
}

void Forwarder::Impl::reset(tcp::socket& s) {
  std::error_code ignored;
  // A zero linger makes close() send a reset instead of a FIN.
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

void Forwarder::Impl::track(const std::shared_ptr<TcpRelay>& r) {
  // Dead entries are pruned before each addition, so the list does not grow with finished relays
  // between sweeps.
  for (auto it = live_.begin(); it != live_.end();) it = it->expired() ? live_.erase(it) : std::next(it);
  live_.push_back(r);
}

// io thread.
void Forwarder::Impl::expireRelays(Clock::time_point now) {
  for (auto it = live_.begin(); it != live_.end();) {
    if (auto r = it->lock()) {
      r->expire(now);
      ++it;
    } else {
      it = live_.erase(it);
    }
  }
}

void Forwarder::Impl::closeRelays() {
  for (auto& w : live_) {
    if (auto r = w.lock()) r->close();
  }
  // The relays themselves go once their handlers have finished with errors.
  live_.clear();
}

}  // namespace velmora::vpnmanager
