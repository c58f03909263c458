#pragma once
#include <string>

#include "platform/platform.h"

namespace velmora::platform::linuxos {

Platform makePlatform();
// Where the show-signal "pipe" of a given name lives: a Unix socket in the
// user's runtime folder, or, without a private one, in the abstract namespace.
std::string showSignalSocketPath(const std::string& name);

}  // namespace velmora::platform::linuxos
