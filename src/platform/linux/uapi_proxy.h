#pragma once
// Our own UAPI endpoint for a tunnel: a socket only root may use, whose
// connections are passed on to the device's own socket.
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::linuxos {

// Listens on `dir`/`name`.sock; `dir` must be a folder only root can change
// (it is made when missing).
Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& dir, const std::string& name);

// Passes bytes both ways between an accepted client and the device's socket
// `control` until either hangs up or `closing` becomes readable.
void proxyUAPI(UAPIConnection& conn, const std::string& control, int closing);

}  // namespace velmora::platform::linuxos
