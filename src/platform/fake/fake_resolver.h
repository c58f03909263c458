/*
 * Declares a name resolver backed by a mutex-guarded map from exact host strings to address lists,
 * so only an exactly equal name is found.
 */
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ip_helper.h"

namespace velmora::platform::fake {

// Name lookups answered from a table.
class FakeResolver final : public NameResolver {
public:
  void set(const std::string& host, std::vector<IPAddress> addresses);
  Result<std::vector<IPAddress>> lookup(const std::string& host) override;

private:
  std::mutex mu_;
  std::map<std::string, std::vector<IPAddress>> table_;
};

}  // namespace velmora::platform::fake
