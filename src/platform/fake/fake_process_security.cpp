/*
 * restrictLibrarySearchPath always succeeds. dropPrivileges fails on request, or else records a
 * DropPrivileges note on the shared network.
 */
#include "platform/fake/fake_process_security.h"

namespace velmora::platform::fake {

Result<void> FakeProcessSecurity::restrictLibrarySearchPath() {
  return {};
}

Result<void> FakeProcessSecurity::dropPrivileges() {
  std::lock_guard lk(mu_);
  if (failDrop_) return fail("AdjustTokenPrivileges: Access is denied.");
  net_->note("DropPrivileges");
  return {};
}

void FakeProcessSecurity::failDrop(bool fail) {
  std::lock_guard lk(mu_);
  failDrop_ = fail;
}

}  // namespace velmora::platform::fake
