/*
 * Brings up one AmneziaWG tunnel step by step and returns at the first failure, with each step
 * storing what it acquired in a TunnelResources value. The Teardown object declared right after
 * that value runs on every return, releasing in reverse whatever was reached. The interface
 * watcher starts before the adapter exists and is configured only once the peers are up. The
 * adapter's addresses, routes and DNS are therefore set by the watcher, not here.
 */
#include "vpnmanager/awg/tunnel.h"

#include <optional>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "model/worker_requests.h"
#include "vpnmanager/awg/config.h"
#include "vpnmanager/awg/guid.h"
#include "vpnmanager/awg/script.h"
#include "vpnmanager/awg/watcher.h"

namespace velmora::awg {

namespace {

constexpr int kAdapterAttempts = 5;

// Everything one bring-up acquires, released in reverse by teardown().
struct TunnelResources {
  std::optional<Config> conf;
  std::shared_ptr<interfaceWatcher> watcher;
  std::shared_ptr<platform::TunAdapter> adapter;
  std::unique_ptr<platform::WireGuardDevice> device;
  std::unique_ptr<platform::UAPIListener> uapi;
  std::thread uapiTask;
  TaskGroup uapiConnections;
  ExcludeRoutesHandle excludeRoutes;
};

}  // namespace

Tunnel::Tunnel(platform::TunnelPlatform platform, std::shared_ptr<Routes> routes, Options options)
    : p_(std::move(platform)), routes_(std::move(routes)), options_(options) {}

void Tunnel::ConnectAmneziaWireGuard(const Context& ctx, const std::string& clientConfig,
                                     Chan<std::string>& vpnState, const std::string& serverIpv4,
                                     const std::vector<std::string>& excludeCidrListIPv4,
                                     const std::vector<std::string>& excludeCidrListIPv6) {
  // A report made after the call has ended is dropped, never waited on.
  auto report = [&](const char* state) { vpnState.send(state, ctx); };
  // Declared before teardown, so it is destroyed only after the Teardown destructor has finished
  // using it.
  TunnelResources r;

  struct Teardown {
    Tunnel* self;
    TunnelResources& r;
    const std::string& serverIpv4;
    // Exclude routes are removed first, then the watcher drops its monitors and flushes the
    // adapter. Closing the listener ends the accept loop, so the join cannot hang, and the adapter
    // is closed directly only when no device was made from it. PostDown runs only if a device
    // existed, and the server route is deleted with empty lists, which leaves the SOCKS registry
    // alone.
    ~Teardown() {
      self->routes_->removeExcludeRoutes(r.excludeRoutes);
      if (r.watcher) r.watcher->Destroy();
      if (r.uapi) r.uapi->close();
      if (r.uapiTask.joinable()) r.uapiTask.join();
      if (r.device) {
        r.device->Close();
      } else if (r.adapter) {
        r.adapter->close();
      }
      r.uapiConnections.wait();
      if (r.device) (void)runScriptCommand(*self->p_.scripts, r.conf->Interface.PostDown, r.conf->Name);
      (void)self->routes_->RemoveWGRoutes(serverIpv4, {}, {});
    }
  } teardown{this, r, serverIpv4};

  if (!p_.security->restrictLibrarySearchPath()) logging::fatal("failed to restrict dll search path");

  auto parsed = FromWgQuickWithUnknownEncoding(clientConfig, kTunnelName);
  if (!parsed) {
    stdlog::printf("Failed to load configuration: %v", parsed.error());
    return;
  }
  r.conf = std::move(*parsed);
  Config& conf = *r.conf;
  logging::debug("Config loaded successfully");
  conf.DeduplicateNetworkEntries();

  stdlog::setPrefix(sformat("[%s] ", conf.Name));

  stdlog::printf("Watching network interfaces");
  // Started before the adapter exists, so the adapter's arrival event is stored and later replayed
  // by Configure.
  auto watcher = watchInterface(p_.net);
  if (!watcher) {
    stdlog::printf("Failed to watch network interfaces: %v", watcher.error());
    return;
  }
  r.watcher = *watcher;

  stdlog::printf("Resolving DNS names");
  // Names are resolved once, here. The UAPI text built from the results is applied later by
  // IpcSet.
  auto uapiConf = conf.ToUAPI(*p_.resolver);
  if (!uapiConf) {
    stdlog::printf("Failed to resolve DNS names: %v", uapiConf.error());
    return;
  }

  stdlog::printf("Creating Wintun interface");
  std::optional<Error> lastErr;
  // Makes up to five attempts with the same deterministic GUID and pauses before each attempt
  // after the first. That is four pauses, 4 s in all with the default delay. Only this failure
  // reports awg-off.
  for (int attempt = 1; attempt <= kAdapterAttempts; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(options_.adapterRetryDelay);
      stdlog::printf("Retrying Wintun creation (attempt %d/%d): %v", attempt, kAdapterAttempts, *lastErr);
    }
    auto adapter = p_.tun->createAdapter(conf.Name, deterministicGUID(conf));
    if (adapter) {
      r.adapter = *adapter;
      break;
    }
    lastErr = adapter.error();
  }
  if (!r.adapter) {
    stdlog::printf("Failed to create Wintun interface after retries: %v", *lastErr);
    report("awg-off");
    return;
  }

  if (auto v = p_.tun->runningDriverVersion(); !v) {
    stdlog::printf("Warning: unable to determine Wintun version: %v", v.error());
  } else {
    // The version packs the major number in the high 16 bits and the minor in the low ones, so
    // 0x00010002 prints 1.2.
    stdlog::printf("Using Wintun/%d.%d", (*v >> 16) & 0xffff, *v & 0xffff);
  }

  // An empty or disabled script counts as success. A failing one aborts before any device exists,
  // so PostDown will not run.
  if (!runScriptCommand(*p_.scripts, conf.Interface.PreUp, conf.Name)) return;

  stdlog::printf("Dropping privileges");
  // PreUp above still ran with the service's full rights; every later step runs without them.
  if (auto d = p_.security->dropPrivileges(); !d) {
    stdlog::printf("Failed to drop privileges: %v", d.error());
    return;
  }

  stdlog::printf("Creating interface instance");
  auto device = p_.wireguard->createDevice(r.adapter, [](const std::string& line) { stdlog::output(line); });
  if (!device) {
    stdlog::printf("Failed to create interface instance: %v", device.error());
    return;
  }
  r.device = std::move(*device);

  stdlog::printf("Setting interface configuration");
  auto uapi = p_.wireguard->listenUAPI(conf.Name);
  if (!uapi) {
    stdlog::printf("Failed to listen on uapi socket: %v", uapi.error());
    return;
  }
  r.uapi = std::move(*uapi);

  if (auto s = r.device->IpcSet(*uapiConf); !s) {
    stdlog::printf("Failed to set interface configuration: %v", s.error());
    return;
  }

  stdlog::printf("Bringing peers up");
  if (auto u = r.device->Up(); !u) {
    stdlog::printf("Failed to bring peers up: %v", u.error());
    return;
  }

  // From here the watcher sets up the adapter for each family that arrives and gives the route
  // monitors the device's socket binder.
  r.watcher->Configure(&r.device->binder(), conf, r.adapter);

  stdlog::printf("Listening for UAPI requests");
  r.uapiTask = std::thread([listener = r.uapi.get(), device = r.device.get(), conns = &r.uapiConnections] {
    for (;;) {
      auto conn = listener->accept();
      if (!conn) {
        // Accept failures on an open listener are retried; only teardown closing the listener ends
        // the loop.
        if (listener->closed()) return;
        continue;
      }
      // The move-only connection sits in a shared_ptr so the task closure stays copyable.
      auto c = std::make_shared<std::unique_ptr<platform::UAPIConnection>>(std::move(*conn));
      conns->go([device, c] { device->IpcHandle(std::move(*c)); });
    }
  });

  // After a PostUp failure the device still exists, so teardown runs PostDown.
  if (!runScriptCommand(*p_.scripts, conf.Interface.PostUp, conf.Name)) return;

  stdlog::printf("Startup complete");
  report("awg-on");

  // Installed after awg-on through the physical gateway. An ended ctx cuts the installation short,
  // and the rows are kept in r so teardown removes them.
  r.excludeRoutes = routes_->installExcludeRoutes(ctx, excludeCidrListIPv4, excludeCidrListIPv6);

  ctx.wait();
  stdlog::printf("Stopping tunnel");
  report("awg-off");
}

std::function<void(const Context&, const model::AWGTunnelRequest&, Chan<std::string>&)> tunnelWorker(
    std::shared_ptr<Tunnel> tunnel) {
  // The captured shared_ptr keeps the tunnel alive for as long as the worker function exists.
  return [tunnel](const Context& ctx, const model::AWGTunnelRequest& req, Chan<std::string>& vpnState) {
    tunnel->ConnectAmneziaWireGuard(ctx, req.clientConfig, vpnState, req.serverIPv4, req.excludeCidrIPv4,
                                    req.excludeCidrIPv6);
  };
}

}  // namespace velmora::awg
