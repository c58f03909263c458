#pragma once
// Where a helper program named without a folder is looked for.
#include <string>

namespace velmora::platform::linuxos {

// The service's look-up: the system's own folders only, never $PATH, which
// the user who started it could have set. A name with a slash must be an
// absolute path. Empty when nothing executable is found.
std::string findSystemProgram(const std::string& name);

// An unprivileged process's look-up: the absolute folders of $PATH in order
// (relative entries are ignored, so the working folder never supplies a
// program), then the system's own folders.
std::string findUserProgram(const std::string& name);

}  // namespace velmora::platform::linuxos
