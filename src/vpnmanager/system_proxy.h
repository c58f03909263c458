#pragma once
// The system-proxy switch of the "Proxy" protocol: the machine's other
// programs reach the engine's local SOCKS port through the current user's
// proxy settings.
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/system_proxy.h"
#include "preferences/preference_store.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/vpn_manager.h"

namespace velmora::vpnmanager {

// Points the system proxy at socks5://127.0.0.1:port and enables it; the
// proxy stays disabled when the address could not be written. `address` is
// not used: the local engine always listens on 127.0.0.1.
Result<void> SetSocksProxy(platform::SystemProxy& sp, const std::string& address, int port);
Result<void> RemoveProxy(platform::SystemProxy& sp);
Result<void> RemovePACProxy(platform::SystemProxy& sp);

// Announces the local proxy when `enableSystemProxy` is on, removes the
// system proxy otherwise. Errors are ignored: the connection works without it.
void SetupProxy(platform::SystemProxy& sp, bool enableSystemProxy, int port);
// The same from the settings' EnableSystemProxy and Port.
void SetupProxy(platform::SystemProxy& sp, const settings::VelmoraSettings& settings);

// The client's clean-up: forgets the active tunnel, removes the temporary
// files (errors ignored) and the system proxy. `vpnState` is not used.
void CleanAll(platform::SystemProxy& sp, preferences::PreferenceStore& prefs,
              const std::vector<std::string>& tmpFiles, Chan<VPNState>* vpnState = nullptr);

}  // namespace velmora::vpnmanager
