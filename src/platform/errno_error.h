#pragma once
// The one way a failed system call becomes an Error.
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace velmora::platform {

// "what: <the system's text for err>".
inline Error errnoError(const std::string& what, int err = errno) {
  return Error(what + ": " + std::strerror(err));
}

}  // namespace velmora::platform
