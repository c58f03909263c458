/*
 * Declares the TUN driver fake. It shares a FakeNetwork with its adapters and keeps injected
 * failures, the reported driver version and the requested GUIDs under one mutex.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_ip_helper.h"
#include "platform/fake/fake_packet_adapter.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

class FakeTunDriver final : public TunDriver {
public:
  explicit FakeTunDriver(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<std::shared_ptr<TunAdapter>> createAdapter(const std::string& name,
                                                    const AdapterGUID& guid) override;
  Result<std::shared_ptr<PacketAdapter>> createPacketAdapter(const std::string& name, const AdapterGUID& guid,
                                                             std::uint32_t mtu) override;
  Result<std::uint32_t> runningDriverVersion() override;
  // The packet adapter made last.
  std::shared_ptr<FakePacketAdapter> packetAdapter() const;

  // The next `n` creations fail.
  void failCreates(int n);
  void setVersion(std::optional<std::uint32_t> version);
  std::vector<AdapterGUID> requestedGUIDs() const;

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  // Count of pending forced failures; createAdapter decrements it once per failing call.
  int failCreates_ = 0;
  // runningDriverVersion reports 14 until setVersion changes it; setVersion(std::nullopt) makes
  // the version query fail.
  std::optional<std::uint32_t> version_ = 14;
  std::vector<AdapterGUID> guids_;
  // Keeps the newest packet adapter alive even after the caller drops its pointer.
  std::shared_ptr<FakePacketAdapter> packetAdapter_;
};

}  // namespace velmora::platform::fake
