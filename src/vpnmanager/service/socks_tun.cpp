/*
 * Builds and removes the SOCKS tunnel. Under mu_, SetupSocketTun finds the default interface and
 * creates the adapter with a fixed GUID. It starts a Forwarder toward the local proxy port, runs
 * the adapter commands (address, optional DNS, host route to the server, default route) and makes
 * the forwarder listen on the adapter's subnet. It then starts a thread that installs the exclude
 * routes. Teardown and the destructor stop the forwarder and join that thread; settings and stats
 * read under the same mutex.
 */
#include "vpnmanager/service/socks_tun.h"

#include "base/format.h"
#include "base/log.h"

namespace velmora::vpnmanager {

using platform::AdapterStep;
using platform::IPAddress;

namespace {

// The SOCKS adapter's identity on Windows, the same at every start so the
// system keeps one network profile for it.
platform::AdapterGUID socksAdapterGUID() {
  static const std::uint8_t bytes[16] = {0x5b, 0x1d, 0x7e, 0x43, 0x0c, 0x8a, 0x4f, 0x52,
                                         0x9d, 0x31, 0x6a, 0xe2, 0x10, 0x18, 0x00, 0x01};
  return platform::AdapterGUID::fromBytes(bytes);
}

}  // namespace

const Error& ErrNoDefaultInterface() {
  static const Error e("no default interface");
  return e;
}

SocksTun::SocksTun(SocksTunPlatform platform, std::shared_ptr<awg::Routes> routes, ForwarderLimits limits)
    : p_(std::move(platform)), routes_(std::move(routes)), limits_(limits) {}

SocksTun::~SocksTun() {
  std::lock_guard lk(mu_);
  // The forwarder is stopped before the join, and the join is needed: a std::thread destroyed
  // while joinable calls std::terminate.
  if (forwarder_) forwarder_->stop();
  if (excludes_.joinable()) excludes_.join();
}

Result<std::string> SocksTun::GetDefaultInterfaceName() {
  std::uint32_t index = 0;
  // The best interface toward the unspecified IPv4 address is the default route's; its index is
  // then turned into an alias.
  if (auto st = p_.net->GetBestInterface(IPAddress::unspecified(platform::kAfInet), index); !st.ok()) {
    return fail(errorf("GetBestInterface failed: %w", Error(st.text)));
  }
  platform::InterfaceRow row;
  row.InterfaceIndex = index;
  if (auto st = p_.net->GetIfEntry2(row); !st.ok()) {
    return fail(errorf("could not get interface by index: %w", Error(st.text)));
  }
  return row.Alias;
}

Result<std::string> SocksTun::SetupSocketTun(const Context& ctx, int port, Chan<std::string>& state,
                                             const std::string& serverIPv4, bool localDNSIsRunning,
                                             const std::vector<std::string>& excludeIPv4,
                                             const std::vector<std::string>& excludeIPv6,
                                             std::function<void(const Error&)> onFailure) {
  std::lock_guard lk(mu_);
  // A second call fails here without touching settings_ or the running forwarder.
  if (forwarder_) return fail("a SOCKS tunnel is already running");
  settings_ = ForwarderSettings{kSocksTunDevice, sformat("socks5://127.0.0.1:%d", port), "silent", ""};

  auto ifName = GetDefaultInterfaceName();
  if (!ifName) {
    logging::error("Error getting default interface name:", ifName.error());
    state.send("off", ctx);
    // The error chains both the original cause and ErrNoDefaultInterface, so callers can tell that
    // "off" was already sent.
    return fail(Error(ifName.error().message(), {ifName.error(), ErrNoDefaultInterface()}));
  }
  settings_.interface = *ifName;

  // Checked after the interface lookup, so port 0 or 70000 fails here without sending "off".
  if (port <= 0 || port > 65535) return fail(errorf("invalid SOCKS port %d", port));
  auto adapter = p_.tun->createPacketAdapter(settings_.device, socksAdapterGUID(), kSocksTunMtu);
  if (!adapter) return fail(errorf("create adapter %s: %w", settings_.device, adapter.error()));
  Forwarder::Options fo;
  fo.proxyPort = static_cast<std::uint16_t>(port);
  fo.limits = limits_;
  fo.onFailure = std::move(onFailure);
  auto forwarder = Forwarder::start(*adapter, fo);
  if (!forwarder) {
    (*adapter)->close();
    return fail(forwarder.error());
  }
  forwarder_ = std::move(*forwarder);

  // setupSocksTunInterface ignores the interface name and exclude lists, so empty ones are passed;
  // excludes are installed below.
  auto configured = setupSocksTunInterface(ctx, *ifName, serverIPv4, localDNSIsRunning, {}, {});
  // The forwarder listens only after every command has succeeded.
  if (configured) configured = forwarder_->listen(*IPAddress::parse(kSocksTunAddress), kSocksTunPrefix);
  if (!configured) {
    logging::error("Failed to setup SOCKS tunnel:", configured.error());
    return fail(errorf("failed to setup SOCKS tunnel: %w", configured.error()));
  }
  logging::info("SOCKS tunnel setup successfully");

  if (!excludeIPv4.empty() || !excludeIPv6.empty()) {
    // Called on this thread before the thread starts; the thread takes copies of ctx and both
    // lists, which the caller's references may not outlive.
    routes_->BeginSocksExcludesInstall();
    excludes_ = std::thread([routes = routes_, ctx, excludeIPv4, excludeIPv6] {
      // Failures of single routes are logged inside; the whole never fails.
      routes->InstallExcludeRoutes(ctx, excludeIPv4, excludeIPv6);
    });
  }
  return *ifName;
}

Result<void> SocksTun::setupSocksTunInterface(const Context& ctx, const std::string&,
                                              const std::string& serverIPv4, bool localDNSIsRunning,
                                              const std::vector<std::string>&,
                                              const std::vector<std::string>&) {
  // The physical gateway is needed for the server's host route.
  auto gw = routes_->GetDefaultGatewayIPv4();
  if (!gw) {
    logging::error("Failed to get default gateway:", gw.error());
    return fail(errorf("failed to get default gateway: %w", gw.error()));
  }
  logging::infof("Default Gateway: %s", *gw);
  const auto server = IPAddress::parse(serverIPv4);
  // The host route is a /32, so only an IPv4 server address is accepted.
  if (!server || server->family != platform::kAfInet) {
    return fail(errorf("invalid server address %q", serverIPv4));
  }
  const auto local = *IPAddress::parse(kSocksTunAddress);
  std::vector<AdapterStep> steps;
  // The order matters: the server's host route via the gateway precedes the default route into the
  // adapter, so the engine's own connection stays on the physical link.
  steps.push_back({AdapterStep::Kind::SetAddress, kSocksTunDevice, {local, kSocksTunPrefix}, {}, 0});
  if (localDNSIsRunning) {
    steps.push_back(
        {AdapterStep::Kind::SetDNS, kSocksTunDevice, {*IPAddress::parse("127.0.0.1"), 32}, {}, 0});
  }
  steps.push_back({AdapterStep::Kind::AddHostRoute,
                   kSocksTunDevice,
                   {*server, 32},
                   *IPAddress::parse(*gw),
                   platform::kHostRouteMetric});
  steps.push_back({AdapterStep::Kind::AddDefaultRoute, kSocksTunDevice, {local, 32}, {}, 1});
  for (const auto& step : steps) {
    // Checked before each command; commands already run stay in place for Teardown to remove.
    if (auto err = ctx.err()) return fail(*err);
    const std::string command = p_.commands->commandLine(step);
    logging::infof("Executing command: %s", command);
    // The failing command's result is returned as it is.
    if (auto r = p_.commands->run(ctx, step); !r) {
      logging::errorf("Failed to execute command: %s: %v", command, r.error());
      return r;
    }
  }
  return {};
}

void SocksTun::Teardown(const std::string& serverIPv4, const std::vector<std::string>& excludeIPv4,
                        const std::vector<std::string>& excludeIPv6) {
  std::lock_guard lk(mu_);
  // The forwarder is stopped and released first, route removal errors are ignored, and the join
  // waits for any exclude install still running.
  if (forwarder_) forwarder_->stop();
  forwarder_.reset();
  (void)routes_->RemoveWGRoutes(serverIPv4, excludeIPv4, excludeIPv6);
  if (excludes_.joinable()) excludes_.join();
}

ForwarderSettings SocksTun::settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

ForwarderStats SocksTun::stats() const {
  std::lock_guard lk(mu_);
  // Without a forwarder the stats are all zero.
  return forwarder_ ? forwarder_->stats() : ForwarderStats{};
}

}  // namespace velmora::vpnmanager
