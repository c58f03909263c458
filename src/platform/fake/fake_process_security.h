/*
 * Fake process hardening that writes its notes to a FakeNetwork. failDrop sets whether later
 * dropPrivileges calls fail, and the flag is guarded by the mutex.
 */
#pragma once
#include <memory>
#include <mutex>

#include "platform/fake/fake_ip_helper.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

class FakeProcessSecurity final : public ProcessSecurity {
public:
  explicit FakeProcessSecurity(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<void> restrictLibrarySearchPath() override;
  Result<void> dropPrivileges() override;
  void failDrop(bool fail);

private:
  std::shared_ptr<FakeNetwork> net_;
  std::mutex mu_;
  bool failDrop_ = false;
};

}  // namespace velmora::platform::fake
