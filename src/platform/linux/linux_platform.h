#pragma once
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmora::platform::linuxos {

Platform makePlatform();

inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
// The command line that starts `exe` elevated with `args`: through pkexec,
// or, for a process that is root already, `exe` itself.
std::vector<std::string> elevatedCommand(const std::string& exe, const std::vector<std::string>& args,
                                         bool root);
// Where the show-signal "pipe" of a given name lives: a Unix socket in the
// user's runtime folder, or, without a private one, in the abstract namespace.
std::string showSignalSocketPath(const std::string& name);

}  // namespace velmora::platform::linuxos
