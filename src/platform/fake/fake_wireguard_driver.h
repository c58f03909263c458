#pragma once
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_ip_helper.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

class FakeWireGuardDriver final : public WireGuardDriver {
public:
  explicit FakeWireGuardDriver(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<std::unique_ptr<WireGuardDevice>> createDevice(std::shared_ptr<TunAdapter> adapter,
                                                        DeviceLogger log) override;
  Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& name) override;

  // A plain WireGuard device: AmneziaWG fields with other than their neutral
  // values are refused.
  void setPlainWireGuard(bool plain);
  // Calls that fail from now on: "createDevice", "listenUAPI", "IpcSet", "Up".
  void failCalls(std::set<std::string> calls);
  // Every UAPI text applied, in order.
  std::vector<std::string> applied() const;
  void recordApplied(const std::string& text);
  bool plain() const;
  bool failing(const std::string& call) const;

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  bool plain_ = false;
  std::set<std::string> failing_;
  std::vector<std::string> applied_;
};

}  // namespace velmora::platform::fake
