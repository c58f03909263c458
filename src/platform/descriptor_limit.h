#pragma once
// The service holds a descriptor for every connection it relays, gRPC call
// and child pipe; the default soft limit of a system service (1024) is far
// below what the forwarder's caps may need, and running out stops gRPC and
// teardown too.
#include <cstdint>

#include "base/error.h"

namespace velmora::platform {

// Raises this process's soft limit on open descriptors to its hard limit;
// the limit now in force. Where the system has no such limit, it does nothing.
Result<std::uint64_t> raiseDescriptorLimit();

}  // namespace velmora::platform
