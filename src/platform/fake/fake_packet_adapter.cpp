/*
 * Two packet queues share one mutex and condition variable: inject feeds in_ for read, and write
 * fills out_ for written. close wakes every waiter.
 */
#include "platform/fake/fake_packet_adapter.h"

#include <algorithm>

namespace velmora::platform::fake {

FakePacketAdapter::FakePacketAdapter(std::shared_ptr<FakeNetwork> net, Luid luid, std::string name,
                                     std::uint32_t mtu)
    : net_(std::move(net)), luid_(luid), name_(std::move(name)), mtu_(mtu) {}

FakePacketAdapter::~FakePacketAdapter() {
  close();
}

Result<std::size_t> FakePacketAdapter::read(std::uint8_t* buf, std::size_t size) {
  std::unique_lock lk(mu_);
  // Blocks until a packet arrives or the adapter closes. Once closed, read returns 0 even if
  // packets are still queued.
  cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
  if (closed_) return 0;
  auto p = std::move(in_.front());
  in_.pop_front();
  // A longer packet is cut to size and its rest is dropped: a 1500-byte packet read into 1000
  // bytes returns 1000.
  const std::size_t n = std::min(size, p.size());
  std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), buf);
  return n;
}

Result<void> FakePacketAdapter::write(const std::uint8_t* packet, std::size_t size) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(name_ + " is closed");
  out_.emplace_back(packet, packet + size);
  cv_.notify_all();
  return {};
}

void FakePacketAdapter::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  // The network is told outside the lock. The closed_ check means repeated closes, including the
  // destructor's, remove the interface only once.
  net_->note("CloseAdapter " + name_);
  net_->removeInterface(luid_);
}

void FakePacketAdapter::inject(std::vector<std::uint8_t> packet) {
  std::lock_guard lk(mu_);
  in_.push_back(std::move(packet));
  cv_.notify_all();
}

std::optional<std::vector<std::uint8_t>> FakePacketAdapter::written(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !out_.empty(); })) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

bool FakePacketAdapter::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace velmora::platform::fake
