// The tunnel's device side on Linux. The TUN adapter is ours (/dev/net/tun);
// the WireGuard device is a child process (amneziawg-go, else wireguard-go)
// handed the adapter's descriptor (device_child.cpp). Our own UAPI endpoint
// forwards root's connections to it (uapi_proxy.cpp). The device's sockets
// are kept on an interface by a firewall mark and a routing rule into a
// table holding that interface's routes (socket_binding_linux.cpp).
#include <tuple>

#include "platform/linux/device_child.h"
#include "platform/linux/device_program.h"
#include "platform/linux/tun_adapter_linux.h"
#include "platform/linux/tunnel_linux.h"
#include "platform/linux/uapi_proxy.h"

namespace velmora::platform::linuxos {

namespace {

class LinuxWireGuardDriver final : public WireGuardDriver {
public:
  LinuxWireGuardDriver(TunnelPlatformOptions options, std::shared_ptr<ProgramProbe> probe)
      : options_(std::move(options)), probe_(std::move(probe)) {}

  Result<std::unique_ptr<WireGuardDevice>> createDevice(std::shared_ptr<TunAdapter> adapter,
                                                        DeviceLogger log) override {
    auto tun = std::dynamic_pointer_cast<LinuxTunAdapter>(adapter);
    if (!tun || tun->fd() < 0) return fail(Error("the adapter is not an open Linux TUN adapter"));
    auto prog = probe_->get();
    if (!prog) return fail(prog.error());
    return startDevice(*prog, tun, std::move(log));
  }

  Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& name) override {
    return linuxos::listenUAPI(options_.uapiSocketDir, name);
  }

private:
  TunnelPlatformOptions options_;
  std::shared_ptr<ProgramProbe> probe_;
};

// Nothing to restrict on Linux: libraries come from the system's paths, and
// the service keeps its rights (it needs them for routes and devices).
class LinuxProcessSecurity final : public ProcessSecurity {
public:
  Result<void> restrictLibrarySearchPath() override { return {}; }
  Result<void> dropPrivileges() override { return {}; }
};

}  // namespace

std::pair<std::shared_ptr<TunDriver>, std::shared_ptr<WireGuardDriver>> makeDeviceDrivers(
    const TunnelPlatformOptions& options) {
  auto probe = std::make_shared<ProgramProbe>(options.wireGuardPath);
  return {makeTunDriver(probe), std::make_shared<LinuxWireGuardDriver>(options, probe)};
}

}  // namespace velmora::platform::linuxos

namespace velmora::platform {

TunnelPlatform makeNativeTunnelPlatform(const TunnelPlatformOptions& options) {
  TunnelPlatform p;
  p.net = linuxos::makeIpHelper();
  p.resolver = linuxos::makeResolver();
  std::tie(p.tun, p.wireguard) = linuxos::makeDeviceDrivers(options);
  p.scripts = linuxos::makeScriptHost(options.scriptGatePath);
  p.security = std::make_shared<linuxos::LinuxProcessSecurity>();
  p.adapterCommands = linuxos::makeAdapterCommands(p.net);
  return p;
}

}  // namespace velmora::platform
