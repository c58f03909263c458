#pragma once
// The proxy engine inside the service: an external program (EnginePath) fed
// its configuration on standard input, watched by its process id, proved by
// a health check when asked, optionally fed all IPv4 traffic through the
// SOCKS tunnel adapter, and stopped on every way out. The names its traffic
// reaches are read from its access log.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/child_process.h"
#include "vpnmanager/service/engine_dialect.h"

namespace velmora::model {
struct EngineRequest;
}

namespace velmora::vpnmanager {

class SocksTun;

// One access-log record: a connection the engine carried.
struct AccessRecord {
  bool accepted = false;
  std::string host;    // destination host: a name or an address
  std::string detour;  // tag of the outbound that carried it
};
// Empty for lines that are not access records.
std::optional<AccessRecord> parseAccessRecord(std::string_view line);

// Hands every engine log line to the inner handler and offers the destination
// name of each accepted connection through an outbound other than "direct"
// to a queue of 256, without waiting: when the queue is full, names are lost.
class DomainCaptor {
public:
  static constexpr std::size_t kQueueSize = 256;
  explicit DomainCaptor(std::function<void(const std::string& line)> inner);
  void Handle(const std::string& line);
  Chan<std::string>& queue() { return queue_; }

private:
  std::function<void(const std::string&)> inner_;
  Chan<std::string> queue_{kQueueSize};
};

std::shared_ptr<DomainCaptor> newDomainCaptor(std::function<void(const std::string& line)> inner);

class EngineRunner {
public:
  struct Options {
    std::string enginePath;
    // The account the engine runs under; it needs no privilege of the
    // service's (see ChildSpec::user).
    std::string user;
    // What the health check fetches through the engine (the deployment's
    // address-echo host).
    std::string addressEchoHost;
    // The engine's start-up line must come within this.
    std::chrono::milliseconds startDeadline{10000};
    // How long a stopping engine may take before it is killed.
    std::chrono::milliseconds stopGrace{3000};
  };

  // `socksTun` may be empty in builds without the SOCKS tunnel adapter.
  EngineRunner(std::shared_ptr<platform::ChildLauncher> launcher, Options options,
               std::shared_ptr<SocksTun> socksTun);

  // Runs one engine until ctx ends; see the failure table in the source.
  Result<void> StartEngine(const Context& ctx, const std::string& configText, Chan<std::string>& state,
                           Chan<std::string>& domains, const std::string& serverIPv4, int port,
                           bool withSocksTun, bool collectDomains, bool localDNSIsRunning, bool doHealthCheck,
                           const std::vector<std::string>& excludeIPv4,
                           const std::vector<std::string>& excludeIPv6);

  // The installed engine, asked once.
  Result<EngineIdentity> engine();

private:
  std::shared_ptr<platform::ChildLauncher> launcher_;
  Options options_;
  std::shared_ptr<SocksTun> socksTun_;
  std::mutex mu_;
  std::optional<EngineIdentity> identity_;
};

// The service's ConnectVLESSStream worker running `runner`.
std::function<Result<void>(const Context&, const model::EngineRequest&, Chan<std::string>&,
                           Chan<std::string>&)>
engineWorker(std::shared_ptr<EngineRunner> runner);

}  // namespace velmora::vpnmanager
