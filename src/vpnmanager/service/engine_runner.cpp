// StartEngine, stage by stage: what is logged (error level), the state sent
// and the error returned.
//   loading:      configuration could not be loaded; "off"; failed to load config
//   creating:     nothing; no state; failed to create server
//   starting:     engine could not be started; "off"; Failed to start
//   health check: Health check failed or error occurred:; "off"; error starting proxy server
//   SOCKS tunnel: Error setting up SOCKS tunnel:; "off" once; error starting socks tun
//   after "on":   Proxy engine ended unexpectedly / SOCKS tunnel stopped carrying traffic:;
//                 "off"; proxy engine ended / socks tun ended
//
// Loading covers our reading of the JSON, what the service accepts of it
// (engine_allowlist.h), the engine's dialect (and the refusal of security it
// cannot honour) and the engine's own reading of the configuration; creating
// covers running the engine program at all. An engine that ends by itself
// after "on" sends "off", and so does a SOCKS tunnel whose adapter stops:
// nothing carries the traffic any more, and the
// client must not keep showing a connection.
#include "vpnmanager/service/engine_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "model/worker_requests.h"
#include "platform/net_types.h"
#include "vpnmanager/service/engine_allowlist.h"
#include "vpnmanager/service/probe.h"
#include "vpnmanager/service/socks_tun.h"

namespace velmora::vpnmanager {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::optional<AccessRecord> parseAccessRecord(std::string_view line) {
  // "[date time ][from ]SOURCE accepted|rejected DESTINATION [DETOUR]..."
  AccessRecord r;
  auto at = line.find(" accepted ");
  if (at != std::string_view::npos) {
    r.accepted = true;
  } else if ((at = line.find(" rejected ")) == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(at + 10);
  const auto end = rest.find(' ');
  std::string_view dest = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  for (std::string_view net : {"tcp:", "udp:"}) {
    if (dest.starts_with(net)) dest.remove_prefix(net.size());
  }
  if (dest.starts_with('[')) {
    const auto close = dest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    r.host = std::string(dest.substr(1, close - 1));
  } else {
    const auto colon = dest.rfind(':');
    r.host = std::string(dest.substr(0, colon));
  }
  if (r.host.empty()) return std::nullopt;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    std::string_view detour =
        rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    // Newer engines write "inbound -> outbound" (or ">>"); the outbound counts.
    for (std::string_view arrow : {"->", ">>"}) {
      if (auto a = detour.rfind(arrow); a != std::string_view::npos) detour = detour.substr(a + arrow.size());
    }
    while (detour.starts_with(' ')) detour.remove_prefix(1);
    while (detour.ends_with(' ')) detour.remove_suffix(1);
    r.detour = std::string(detour);
  }
  return r;
}

DomainCaptor::DomainCaptor(std::function<void(const std::string&)> inner) : inner_(std::move(inner)) {}

void DomainCaptor::Handle(const std::string& line) {
  if (inner_) inner_(line);
  auto rec = parseAccessRecord(line);
  if (!rec || !rec->accepted || rec->detour == "direct") return;
  if (platform::IPAddress::parse(rec->host)) return;  // an address, not a name
  queue_.try_send(rec->host);
}

std::shared_ptr<DomainCaptor> newDomainCaptor(std::function<void(const std::string&)> inner) {
  return std::make_shared<DomainCaptor>(std::move(inner));
}

namespace {

std::string redacted(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    for (auto at = line.find(s); at != std::string::npos; at = line.find(s, at))
      line.replace(at, s.size(), "[redacted]");
  }
  return line;
}

// What the engine prints, as far as the runner cares: its start-up line, the
// last lines of an early end, and every line to the captor.
class EngineOutput {
public:
  EngineOutput(std::shared_ptr<DomainCaptor> captor, std::vector<std::string> secrets)
      : captor_(std::move(captor)), secrets_(std::move(secrets)) {}

  void line(const std::string& raw) {
    const std::string text = redacted(raw, secrets_);
    if (!parseAccessRecord(text)) {
      std::lock_guard lk(mu_);
      if (!started_ && text.ends_with(" started")) {
        started_ = true;
        cv_.notify_all();
      }
      if (!banner(text)) tail_.push_back(text);
      if (tail_.size() > 8) tail_.pop_front();
    }
    captor_->Handle(text);
  }

  // True once the start-up line came; false when the engine ended, ctx
  // ended or the deadline passed first.
  bool waitStarted(const Context& ctx, platform::ChildProcess& child, Clock::time_point deadline) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock lk(mu_);
    while (!started_ && !ctx.done() && Clock::now() < deadline) {
      lk.unlock();
      const bool ended = child.exited().has_value();
      lk.lock();
      if (ended) break;
      cv_.wait_for(lk, 20ms);
    }
    return started_;
  }

  std::string tail() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : tail_) out += (out.empty() ? "" : "; ") + l;
    return out;
  }

private:
  // The engine's greeting says nothing about a failure.
  static bool banner(const std::string& l) {
    return l.find("(go1.") != std::string::npos || l.find("A unified platform") != std::string::npos ||
           l.find("Penetrates Everything") != std::string::npos ||
           l.find("Reading config") != std::string::npos;
  }

  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  std::shared_ptr<DomainCaptor> captor_;
  std::vector<std::string> secrets_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::deque<std::string> tail_;
};

// The engine's own words for the stage it failed in.
enum class EngineStage { Loading, Creating, Starting };
EngineStage failedStage(const std::string& output) {
  if (output.find("failed to create server") != std::string::npos) return EngineStage::Creating;
  if (output.find("failed to read config") != std::string::npos ||
      output.find("failed to load config") != std::string::npos) {
    return EngineStage::Loading;
  }
  return EngineStage::Starting;
}

}  // namespace

EngineRunner::EngineRunner(std::shared_ptr<platform::ChildLauncher> launcher, Options options,
                           std::shared_ptr<SocksTun> socksTun)
    : launcher_(std::move(launcher)), options_(std::move(options)), socksTun_(std::move(socksTun)) {}

Result<EngineIdentity> EngineRunner::engine() {
  std::lock_guard lk(mu_);
  if (identity_) return *identity_;
  platform::ChildSpec spec;
  spec.program = options_.enginePath;
  spec.user = options_.user;
  spec.args = {"-version"};
  auto ran = launcher_->run(spec, 10s);
  if (!ran) return fail(ran.error());
  auto id = identifyEngine(ran->output);
  if (!id) return fail(id.error());
  identity_ = *id;
  return *id;
}

Result<void> EngineRunner::StartEngine(const Context& ctx, const std::string& configText,
                                       Chan<std::string>& state, Chan<std::string>& domains,
                                       const std::string& serverIPv4, int port, bool withSocksTun,
                                       bool collectDomains, bool localDNSIsRunning, bool doHealthCheck,
                                       const std::vector<std::string>& excludeIPv4,
                                       const std::vector<std::string>& excludeIPv6) {
  logging::debug("Starting proxy engine");
  auto loadFailed = [&](const Error& cause) -> Result<void> {
    logging::errorf("Proxy engine configuration could not be loaded: %v", cause);
    state.send("off", ctx);
    return fail(errorf("failed to load config: %w", cause));
  };

  // Loading.
  if (auto deep = checkJSONDepth(configText); !deep) return loadFailed(deep.error());
  json parsed = json::parse(configText, nullptr, false);
  if (parsed.is_discarded()) return loadFailed(Error("the configuration is not valid JSON"));
  auto accepted = acceptEngineConfig(parsed, port);
  if (!accepted) return loadFailed(accepted.error());
  const auto secrets = configSecrets(*accepted);
  auto identity = engine();
  if (!identity) return fail(errorf("failed to create server: %w", identity.error()));
  auto config = configForEngine(*identity, std::move(*accepted));
  if (!config) return loadFailed(config.error());

  // Creating.
  auto captor = newDomainCaptor([](const std::string& line) {
    // The engine's own log, for diagnostics only; access records name the
    // places the user goes, so they sit a level lower.
    if (parseAccessRecord(line)) {
      logging::trace("engine:", line);
    } else {
      logging::debug("engine:", line);
    }
  });
  auto output = std::make_shared<EngineOutput>(captor, secrets);
  platform::ChildSpec spec;
  spec.program = options_.enginePath;
  spec.user = options_.user;
  spec.args = {"-config", "stdin:"};
  spec.input = config->dump();
  auto child = launcher_->start(spec, [output](const std::string& line) { output->line(line); });
  if (!child) return fail(errorf("failed to create server: %w", child.error()));

  // From here on every way out stops the engine, last of all.
  struct EngineGuard {
    std::unique_ptr<platform::ChildProcess> child;
    std::chrono::milliseconds grace;
    ~EngineGuard() { child->stop(grace); }
  } engineGuard{std::move(*child), options_.stopGrace};
  auto& proc = *engineGuard.child;

  // Starting.
  if (!output->waitStarted(ctx, proc, Clock::now() + options_.startDeadline)) {
    if (ctx.done()) return {};  // the caller left while the engine was starting
    Error cause(proc.exited() ? sformat("the engine ended (%s): %s", *proc.exited(), output->tail())
                              : sformat("no start-up line within %d ms", options_.startDeadline.count()));
    if (auto how = proc.exited()) {
      switch (failedStage(output->tail())) {
        case EngineStage::Loading:
          return loadFailed(cause);
        case EngineStage::Creating:
          return fail(errorf("failed to create server: %w", cause));
        case EngineStage::Starting:
          break;
      }
    }
    logging::errorf("Proxy engine could not be started: %v", cause);
    state.send("off", ctx);
    return fail(errorf("Failed to start: %w", cause));
  }
  logging::infof("Proxy engine %s started (pid %d)", identity->str(), proc.pid());

  // Captured names go to the caller while it streams, and are dropped after.
  std::jthread forwardDomains([captor, &domains, ctx, collectDomains](std::stop_token stop) {
    auto [fctx, cancel] = withCancel(ctx);
    std::stop_callback onStop(stop, cancel);
    while (auto name = captor->queue().recv(fctx)) {
      if (collectDomains) domains.send(*name, ctx);
    }
  });

  if (doHealthCheck) {
    logging::info("Running health check");
    auto passed = HealthCheck(ctx, port, options_.addressEchoHost);
    if (!passed || !*passed) {
      Error cause = passed ? Error("the probe did not pass") : passed.error();
      state.send("off", ctx);
      logging::error("Health check failed or error occurred:", cause);
      return fail(errorf("error starting proxy server: %w", cause));
    }
  }

  // Set by the forwarder's thread when the adapter stops; it also wakes the
  // wait below. Declared before the guard, whose teardown joins that thread.
  struct TunnelFailure {
    std::mutex mu;
    std::optional<Error> why;
  };
  auto tunnelFailure = std::make_shared<TunnelFailure>();
  auto [running, endRunning] = withCancel(ctx);
  struct TunGuard {
    SocksTun* tun = nullptr;
    const std::string& server;
    const std::vector<std::string>& ex4;
    const std::vector<std::string>& ex6;
    ~TunGuard() {
      if (tun) tun->Teardown(server, ex4, ex6);
    }
  } tunGuard{nullptr, serverIPv4, excludeIPv4, excludeIPv6};
  if (withSocksTun) {
    if (!socksTun_) {
      state.send("off", ctx);
      return fail(errorf("error starting socks tun: %w",
                         Error("the SOCKS tunnel adapter is not part of this build")));
    }
    tunGuard.tun = socksTun_.get();
    // The set-up sends "off" itself when it cannot find the default
    // interface; every other failure is reported here, once.
    auto onFailure = [tunnelFailure, endRunning = endRunning](const Error& why) {
      {
        std::lock_guard lk(tunnelFailure->mu);
        tunnelFailure->why = why;
      }
      endRunning();
    };
    auto r = socksTun_->SetupSocketTun(ctx, port, state, serverIPv4, localDNSIsRunning, excludeIPv4,
                                       excludeIPv6, onFailure);
    if (!r) {
      logging::error("Error setting up SOCKS tunnel:", r.error());
      if (!r.error().is(ErrNoDefaultInterface())) state.send("off", ctx);
      return fail(errorf("error starting socks tun: %w", r.error()));
    }
  }

  state.send("on", ctx);

  // Until the caller leaves (the service ends every call on a signal), or
  // the engine ends by itself.
  while (!ctx.done()) {
    if (proc.wait(running)) {
      logging::errorf("Proxy engine ended unexpectedly (%s): %s", *proc.exited(), output->tail());
      state.send("off", ctx);
      return fail(errorf("proxy engine ended: %w", Error(*proc.exited())));
    }
    std::optional<Error> why;
    {
      std::lock_guard lk(tunnelFailure->mu);
      why = tunnelFailure->why;
    }
    if (why) {
      logging::error("SOCKS tunnel stopped carrying traffic:", *why);
      state.send("off", ctx);
      return fail(errorf("socks tun ended: %w", *why));
    }
  }
  logging::info("Stopping tunnel by context");
  return {};
}

std::function<Result<void>(const Context&, const model::EngineRequest&, Chan<std::string>&,
                           Chan<std::string>&)>
engineWorker(std::shared_ptr<EngineRunner> runner) {
  return [runner](const Context& ctx, const model::EngineRequest& req, Chan<std::string>& state,
                  Chan<std::string>& domains) {
    return runner->StartEngine(ctx, req.configJSON, state, domains, req.serverIPv4, req.port,
                               req.withSocksTun, req.collectDomains, req.localDNSIsRunning, req.doHealthCheck,
                               req.excludeCidrIPv4, req.excludeCidrIPv6);
  };
}

}  // namespace velmora::vpnmanager
