#pragma once
// In-memory system proxy: keeps the three values, records every write in
// order as "Name=value" and fails writes on request.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/system_proxy.h"

namespace velmora::platform::fake {

class FakeSystemProxy final : public SystemProxy {
public:
  Result<void> setProxyServer(const std::string& value) override;
  Result<void> setProxyEnable(bool enabled) override;
  Result<void> setAutoConfigURL(const std::string& url) override;

  // Writes of these value names ("ProxyServer", "ProxyEnable", "AutoConfigURL") fail.
  void failWrites(std::set<std::string> names);
  // Every attempted write, failed ones marked with a trailing " (failed)".
  std::vector<std::string> calls() const;
  // Current values; a value never written is absent.
  std::map<std::string, std::string> values() const;

private:
  Result<void> write(const std::string& name, const std::string& value);

  mutable std::mutex mu_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> values_;
};

}  // namespace velmora::platform::fake
