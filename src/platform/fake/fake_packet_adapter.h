#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_ip_helper.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

// A packet adapter in memory: the test plays the system, putting packets
// into the adapter and taking what the process writes.
class FakePacketAdapter final : public PacketAdapter {
public:
  FakePacketAdapter(std::shared_ptr<FakeNetwork> net, Luid luid, std::string name, std::uint32_t mtu);
  ~FakePacketAdapter() override;
  Luid luid() const override { return luid_; }
  std::string name() const override { return name_; }
  std::uint32_t mtu() const override { return mtu_; }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t size) override;
  Result<void> write(const std::uint8_t* packet, std::size_t size) override;
  void close() override;

  // A packet the system routes into the adapter.
  void inject(std::vector<std::uint8_t> packet);
  // The next packet the process wrote, waiting at most `limit`.
  std::optional<std::vector<std::uint8_t>> written(std::chrono::milliseconds limit);
  bool closed() const;

private:
  std::shared_ptr<FakeNetwork> net_;
  const Luid luid_;
  const std::string name_;
  const std::uint32_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_, out_;
  bool closed_ = false;
};

}  // namespace velmora::platform::fake
