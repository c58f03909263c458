/*
 * Sets up the forwarder, runs it and shuts it down, and takes in packets from the adapter. start()
 * checks the options, builds the Impl and runs it. That starts an io thread running the asio
 * context and a packet thread that reads the adapter, checks each IPv4 header and passes TCP and
 * UDP to their handlers. The io thread sweeps every kSweepPeriod, expiring flows, UDP associations
 * and relays. stop() closes the adapter so the packet thread's read returns, then closes
 * everything on the io thread and lets that thread end.
 */
#include "vpnmanager/service/forwarder.h"

#include <future>

#include <asio/post.hpp>

#include "base/format.h"
#include "base/log.h"
#include "vpnmanager/service/forwarder_impl.h"

namespace velmora::vpnmanager {
namespace forwarding {

// Counts every refusal but logs only the first and then the first one after each period has
// passed. For example, a first refusal logs a count of 1; if 30 more come within the period, none
// is logged, and the next one after it logs 31.
void RefusalReport::note() {
  ++since_;
  const auto now = std::chrono::steady_clock::now();
  if (reported_ && now - last_ < kRefusalReportPeriod) return;
  logging::warningf("forwarder: %s; %d %s since the last report", what_, since_, verb_);
  reported_ = true;
  last_ = now;
  since_ = 0;
}

}  // namespace forwarding

using namespace forwarding;

// The refusal messages are formatted once, here, with the configured caps. The work guard keeps
// io_.run() from returning while no handler is queued.
Forwarder::Impl::Impl(std::shared_ptr<platform::PacketAdapter> adapter, Options options)
    : adapter_(std::move(adapter)),
      options_(std::move(options)),
      tcpCap_(sformat("%d TCP flows open, the most allowed", options_.limits.maxRelays), "refused"),
      udpCap_(sformat("%d UDP associations open, the most allowed", options_.limits.maxUdpSessions),
              "refused"),
      udpQueueFull_("the queue of UDP datagrams is full", "dropped"),
      work_(asio::make_work_guard(io_)),
      acceptor_(io_),
      sweeper_(io_) {}

void Forwarder::Impl::run() {
  // io_.run() returns only after work_ is reset in stop(), so this thread lives as long as the
  // forwarder.
  ioThread_ = std::thread([this] { io_.run(); });
  packetThread_ = std::thread([this] { packetLoop(); });
  // The first sweep is posted so that periodicSweep, and every sweep after it, runs on the io
  // thread.
  asio::post(io_, [this] { periodicSweep(); });
}

void Forwarder::Impl::stop() {
  // exchange lets only the first call through, so the destructor's stop() after an explicit one
  // does nothing.
  if (stopped_.exchange(true)) return;
  // Closing the adapter is what makes packetLoop's blocking read return. The packet thread is
  // joined before closeAll is posted, so it no longer hands on flows or datagrams while relays and
  // associations are being closed.
  adapter_->close();
  if (packetThread_.joinable()) packetThread_.join();
  asio::post(io_, [this] { closeAll(); });
  // With the guard gone, io_.run() returns once closeAll and the handlers of what it closed have
  // run.
  work_.reset();
  if (ioThread_.joinable()) ioThread_.join();
}

ForwarderStats Forwarder::Impl::stats() {
  ForwarderStats s;
  {
    // The packet thread changes flows_ under natMu_. The other counters are atomics read one by
    // one, so the snapshot is not taken at a single instant.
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

// Blocks the calling thread until the io thread has run expireAll, so it must not be called from
// the io thread itself.
void Forwarder::Impl::sweep() {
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

// --- Packets from the adapter.

void Forwarder::Impl::packetLoop() {
  // The MTU is capped at 65535, the largest IPv4 datagram, plus 64 bytes of slack; an MTU of 1500
  // gives a 1564-byte buffer.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(adapter_->mtu(), 65535) + 64);
  for (;;) {
    auto n = adapter_->read(buf.data(), buf.size());
    if (n && *n > 0) {
      handlePacket(buf.data(), *n);
      continue;
    }
    // After stop(), the closed adapter ends the read; that is expected, so onFailure is not
    // called.
    if (stopped_) return;
    // Nothing can flow any more; whoever reports the tunnel up must learn it.
    Error why = n ? Error("the adapter was closed") : errorf("reading the adapter: %w", n.error());
    logging::errorf("forwarder: stopped carrying packets: %v", why);
    if (options_.onFailure) options_.onFailure(why);
    return;
  }
}

void Forwarder::Impl::handlePacket(std::uint8_t* p, std::size_t n) {
  // Drops anything shorter than a minimal IPv4 header, and anything that is not version 4, IPv6
  // included.
  if (n < 20 || p[0] >> 4 != 4) return;
  // IHL counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  const std::size_t total = get16(p + 2);
  // The header's total length, not n, bounds the packet, so trailing padding is ignored; a total
  // above n means a truncated packet.
  if (ihl < 20 || total < ihl || total > n) return;
  // Fragments: with the adapter's large MTU only oversized UDP is cut up.
  if (get16(p + 6) & 0x3fff) return;
  const std::uint32_t src = get32(p + 12), dst = get32(p + 16);
  // Each branch needs room for at least a minimal 20-byte TCP header or an 8-byte UDP header.
  if (p[9] == kProtoTcp && total >= ihl + 20) {
    handleTcp(p, total, ihl, src, dst);
  } else if (p[9] == kProtoUdp && total >= ihl + 8) {
    handleUdp(p, total, ihl, src, dst);
  }
}

// io thread.
void Forwarder::Impl::periodicSweep() {
  expireAll();
  if (stopped_) return;
  sweeper_.expires_after(kSweepPeriod);
  sweeper_.async_wait([this](std::error_code ec) {
    // closeAll's cancel() completes the wait with operation_aborted, which ends the chain.
    if (!ec) periodicSweep();
  });
}

// io thread.
void Forwarder::Impl::expireAll() {
  // One instant is taken for all three expirations, so they judge timeouts by the same time.
  const auto now = this->now();
  expireFlows(now);
  expireUdp(now);
  expireRelays(now);
}

void Forwarder::Impl::closeAll() {
  std::error_code ignored;
  // Closing the acceptor ends the accept loop: its handler checks is_open().
  acceptor_.close(ignored);
  sweeper_.cancel();
  closeRelays();
  closeUdp();
}

Result<std::unique_ptr<Forwarder>> Forwarder::start(std::shared_ptr<platform::PacketAdapter> adapter,
                                                    Options options) {
  if (!adapter) return fail("forwarder: no adapter");
  if (options.proxyPort == 0) return fail("forwarder: no proxy port");
  // A cap of zero would make the `active_ >= maxRelays` test refuse every new flow.
  if (options.limits.maxRelays == 0 || options.limits.maxUdpSessions == 0)
    return fail("forwarder: a cap of zero would refuse everything");
  auto impl = std::make_unique<Impl>(std::move(adapter), std::move(options));
  impl->run();
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(impl)));
}

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stopping here joins both threads before impl_ and everything the handlers use are destroyed.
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
