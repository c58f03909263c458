/*
 * Each of the three setters becomes one named write. A write either logs the attempt as failed and
 * returns an error, or logs it and stores the value. ProxyEnable is stored as "1" or "0".
 */
#include "platform/fake/fake_system_proxy.h"

#include "base/format.h"

namespace velmora::platform::fake {

Result<void> FakeSystemProxy::setProxyServer(const std::string& value) {
  return write("ProxyServer", value);
}

Result<void> FakeSystemProxy::setProxyEnable(bool enabled) {
  return write("ProxyEnable", enabled ? "1" : "0");
}

Result<void> FakeSystemProxy::setAutoConfigURL(const std::string& url) {
  return write("AutoConfigURL", url);
}

void FakeSystemProxy::failWrites(std::set<std::string> names) {
  std::lock_guard lk(mu_);
  failing_ = std::move(names);
}

std::vector<std::string> FakeSystemProxy::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::map<std::string, std::string> FakeSystemProxy::values() const {
  std::lock_guard lk(mu_);
  return values_;
}

Result<void> FakeSystemProxy::write(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  // A failed write leaves the previous value in place, so values() shows the last successful
  // write.
  if (failing_.contains(name)) {
    calls_.push_back(name + "=" + value + " (failed)");
    return fail(errorf("set %s: access denied", name));
  }
  calls_.push_back(name + "=" + value);
  values_[name] = value;
  return {};
}

}  // namespace velmora::platform::fake
