/*
 * Resolves host names from a table that set fills. set replaces any earlier entry, and an unknown
 * name fails with a no-such-host error.
 */
#include "platform/fake/fake_resolver.h"

#include "base/format.h"

namespace velmora::platform::fake {

void FakeResolver::set(const std::string& host, std::vector<IPAddress> addresses) {
  std::lock_guard lk(mu_);
  table_[host] = std::move(addresses);
}

Result<std::vector<IPAddress>> FakeResolver::lookup(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = table_.find(host);
  if (it == table_.end()) return fail(sformat("lookup %s: no such host", host));
  return it->second;
}

}  // namespace velmora::platform::fake
