/*
 * Keeps at most one installed filter, which each successful install replaces and remove clears.
 * Every call is logged under one mutex, and failed installs are marked as failed.
 */
#include "platform/fake/fake_mesh_firewall.h"

#include "base/format.h"

namespace velmora::platform::fake {

Result<void> FakeMeshFirewall::install(const std::string& interfaceName,
                                       const std::vector<IPPrefix>& admitted) {
  std::lock_guard lk(mu_);
  std::string call = "install " + interfaceName;
  for (const auto& p : admitted) call += " " + p.str();
  // The injected failure is checked before the prefixes are validated, so it wins even when the
  // list holds IPv4 prefixes.
  if (!failure_.empty()) {
    calls_.push_back(call + " (failed)");
    return fail(errorf("mesh filter: install: %s", failure_));
  }
  // One non-IPv6 prefix rejects the whole install and leaves the earlier filter in place.
  for (const auto& p : admitted) {
    if (p.addr.family != kAfInet6) {
      calls_.push_back(call + " (failed)");
      return fail(errorf("mesh filter: %s is not an IPv6 prefix", p.str()));
    }
  }
  calls_.push_back(call);
  filter_ = Filter{interfaceName, admitted};
  return {};
}

Result<void> FakeMeshFirewall::remove() {
  std::lock_guard lk(mu_);
  calls_.push_back("remove");
  filter_.reset();
  return {};
}

void FakeMeshFirewall::failInstalls(std::string message) {
  std::lock_guard lk(mu_);
  failure_ = std::move(message);
}

std::vector<std::string> FakeMeshFirewall::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::optional<FakeMeshFirewall::Filter> FakeMeshFirewall::installed() const {
  std::lock_guard lk(mu_);
  return filter_;
}

}  // namespace velmora::platform::fake
