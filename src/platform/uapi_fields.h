#pragma once
// The AmneziaWG obfuscation keys of UAPI text, for devices that cannot
// obfuscate (plain WireGuard): with their neutral values (no junk packets,
// no padding, the standard message types) the packets are exactly plain
// WireGuard's, and the keys can be dropped; any other value cannot be
// honoured, and running without it would expose the tunnel.
#include <string>

#include "base/error.h"

namespace velmora::platform {

// `uapi` without the obfuscation keys, or an error naming the first key that
// `deviceName` cannot honour.
Result<std::string> withoutNeutralAmneziaFields(const std::string& uapi, const std::string& deviceName);

}  // namespace velmora::platform
