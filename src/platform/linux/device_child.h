#pragma once
// The WireGuard device as a child process: handed the TUN adapter's
// descriptor, always in the foreground, in a private mount namespace where
// its UAPI socket is reachable by root only (through /proc/<pid>/root).
#include <memory>

#include "base/error.h"
#include "platform/linux/device_program.h"
#include "platform/linux/tun_adapter_linux.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::linuxos {

// Starts `prog` on `tun` and returns once its UAPI socket answers.
Result<std::unique_ptr<WireGuardDevice>> startDevice(const DeviceProgram& prog,
                                                     std::shared_ptr<LinuxTunAdapter> tun, DeviceLogger log);

}  // namespace velmora::platform::linuxos
