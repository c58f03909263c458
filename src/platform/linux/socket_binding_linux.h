#pragma once
// Keeps the WireGuard device's own sockets on one interface: the device
// marks its packets, and a routing rule sends marked packets of a family to
// a table holding that interface's routes (or a blackhole).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/tunnel_device.h"

namespace velmora::platform::linuxos {

class MarkBinder final : public SocketBinder {
public:
  // `setUapi` applies UAPI "set" text to the device (for its firewall mark).
  explicit MarkBinder(std::function<Result<void>(const std::string&)> setUapi)
      : setUapi_(std::move(setUapi)) {}

  Result<void> BindSocketToInterface4(std::uint32_t index, bool blackhole) override;
  Result<void> BindSocketToInterface6(std::uint32_t index, bool blackhole) override;
  // Removes the rules and tables; the device is closing.
  void unbindAll();

private:
  Result<void> bind(std::uint16_t family, std::uint32_t index, bool blackhole);
  static void clearTable(std::uint16_t family);
  Result<void> setRule(std::uint16_t family, bool wanted, std::uint32_t index = 0);
  void followMarkInReversePath(bool on, std::uint32_t index);

  std::function<Result<void>(const std::string&)> setUapi_;
  std::mutex mu_;
  bool marked_ = false;
  bool rule4_ = false, rule6_ = false;
  bool restoreSrcValidMark_ = false;
};

}  // namespace velmora::platform::linuxos
