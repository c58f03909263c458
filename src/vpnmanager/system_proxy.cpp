/*
 * Drives the current user's proxy settings through platform::SystemProxy. SetSocksProxy writes the
 * server before enabling it, so the proxy is never enabled with an unwritten address. RemoveProxy
 * only disables it and leaves the server string. SetupProxy picks one of them by flag and ignores
 * errors. CleanAll drops the ActiveTunnel preference, the temporary files and the proxy.
 */
#include "vpnmanager/system_proxy.h"

#include <filesystem>

#include "base/format.h"

namespace velmora::vpnmanager {

Result<void> SetSocksProxy(platform::SystemProxy& sp, const std::string& /*address*/, int port) {
  if (auto r = sp.setProxyServer(sformat("socks5://127.0.0.1:%d", port)); !r) {
    return fail(errorf("failed to set SOCKS proxy: %w", r.error()));
  }
  if (auto r = sp.setProxyEnable(true); !r) return fail(errorf("failed to set SOCKS proxy: %w", r.error()));
  return {};
}

Result<void> RemoveProxy(platform::SystemProxy& sp) {
  if (auto r = sp.setProxyEnable(false); !r)
    return fail(errorf("failed to remove SOCKS proxy: %w", r.error()));
  return {};
}

Result<void> RemovePACProxy(platform::SystemProxy& sp) {
  if (auto r = sp.setAutoConfigURL(""); !r) return fail(errorf("failed to remove PAC proxy: %w", r.error()));
  return {};
}

void SetupProxy(platform::SystemProxy& sp, bool enableSystemProxy, int port) {
  if (enableSystemProxy) {
    (void)SetSocksProxy(sp, "127.0.0.1", port);
  } else {
    (void)RemoveProxy(sp);
  }
}

void SetupProxy(platform::SystemProxy& sp, const settings::VelmoraSettings& settings) {
  bool enable = false;
  int port = 0;
  {
    // Both values are copied under the settings lock so they match, and the lock is released
    // before any system call.
    std::lock_guard lk(settings.Mu);
    enable = settings.EnableSystemProxy;
    port = settings.Port;
  }
  SetupProxy(sp, enable, port);
}

void CleanAll(platform::SystemProxy& sp, preferences::PreferenceStore& prefs,
              const std::vector<std::string>& tmpFiles, Chan<VPNState>* /*vpnState*/) {
  prefs.remove("ActiveTunnel");
  for (const auto& f : tmpFiles) {
    std::error_code ec;
    // The error_code overload keeps a missing or locked file from throwing, so the remaining files
    // and the proxy are still cleared.
    std::filesystem::remove(f, ec);
  }
  (void)RemoveProxy(sp);
}

}  // namespace velmora::vpnmanager
