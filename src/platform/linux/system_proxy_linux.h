#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "platform/system_proxy.h"

namespace velmora::platform::linuxos {

// The desktop's proxy settings through `program` (gsettings, schema
// org.gnome.system.proxy). Without a session bus gsettings would silently
// write to a throw-away memory backend, so every call then fails instead.
// A run that takes longer than `timeout` is ended by its pid.
std::shared_ptr<SystemProxy> makeSystemProxy(std::string program = "gsettings",
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velmora::platform::linuxos
