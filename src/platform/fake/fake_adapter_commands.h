#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_ip_helper.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

// Adapter steps applied to the fake machine, each journalled as a command.
class FakeAdapterCommands final : public AdapterCommands {
public:
  explicit FakeAdapterCommands(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  std::string commandLine(const AdapterStep& step) override;
  Result<void> run(const Context& ctx, const AdapterStep& step) override;
  // The step of this kind fails from now on.
  void failKind(AdapterStep::Kind kind);
  // Called before each step runs (a test cancels a context from here).
  void beforeRun(std::function<void(const AdapterStep&)> hook);
  std::vector<std::string> ran() const;

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  std::set<AdapterStep::Kind> failing_;
  std::function<void(const AdapterStep&)> hook_;
  std::vector<std::string> ran_;
};

}  // namespace velmora::platform::fake
