#pragma once
// In-memory mesh filter: keeps what is installed, records every call in
// order, and fails installs on request.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mesh_firewall.h"

namespace velmora::platform::fake {

class FakeMeshFirewall final : public MeshFirewall {
public:
  struct Filter {
    std::string interfaceName;
    std::vector<IPPrefix> admitted;
  };

  Result<void> install(const std::string& interfaceName, const std::vector<IPPrefix>& admitted) override;
  Result<void> remove() override;

  // Installs fail with this message while it is not empty.
  void failInstalls(std::string message);
  std::optional<Filter> installed() const;
  // "install IFNAME PREFIX…" and "remove", failed ones marked " (failed)".
  std::vector<std::string> calls() const;

private:
  mutable std::mutex mu_;
  std::string failure_;
  std::optional<Filter> filter_;
  std::vector<std::string> calls_;
};

}  // namespace velmora::platform::fake
