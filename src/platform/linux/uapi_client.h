#pragma once
// Talking to a WireGuard device's UAPI socket: one request, one answer.
#include <string>

#include "base/error.h"

namespace velmora::platform::linuxos {

// One UAPI request: the answer up to and including its blank line.
Result<std::string> uapiExchange(const std::string& path, const std::string& request);

// The errno= line of an answer; the rest of the answer is returned in `body`.
int uapiErrno(const std::string& answer, std::string* body = nullptr);

}  // namespace velmora::platform::linuxos
