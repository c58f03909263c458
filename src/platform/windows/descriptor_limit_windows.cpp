#include "platform/descriptor_limit.h"

namespace velmora::platform {

// Sockets and handles have no per-process soft limit here.
Result<std::uint64_t> raiseDescriptorLimit() {
  return std::uint64_t{0};
}

}  // namespace velmora::platform
