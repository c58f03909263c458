#pragma once
// The Linux tunnel bindings, for the factory and for tests of the binding.
#include <memory>
#include <string>
#include <utility>

#include "platform/ip_helper.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::linuxos {

std::shared_ptr<IpHelper> makeIpHelper();
std::shared_ptr<NameResolver> makeResolver();
// Scripts run through /bin/sh when `gatePath` is a root-owned file, writable
// by root alone along its whole path, that holds a non-zero number.
std::shared_ptr<ScriptHost> makeScriptHost(std::string gatePath);
// The SOCKS tunnel adapter's set-up through rtnetlink (and systemd-resolved
// for its DNS server).
std::shared_ptr<AdapterCommands> makeAdapterCommands(std::shared_ptr<IpHelper> net);
// The TUN driver and the WireGuard device driver, which share the device
// program (the adapter's packet format depends on its release).
std::pair<std::shared_ptr<TunDriver>, std::shared_ptr<WireGuardDriver>> makeDeviceDrivers(
    const TunnelPlatformOptions& options);

}  // namespace velmora::platform::linuxos
