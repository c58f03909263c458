#pragma once
#include <string>

#include "base/error.h"

namespace velmora::platform {

// Writes `data` to `path` through a temporary file in the same folder and a
// rename, so a crash leaves the old or the new file, never a torn one. `mode`
// 0600 means owner-only access (on Windows: an owner-only ACL).
Result<void> writeFileAtomic(const std::string& path, const std::string& data, unsigned mode);

// Creates `path` and any missing parents; folders made here get owner-only
// access (0700; on Windows an owner-only ACL). Existing folders are left as
// they are.
Result<void> makePrivateDirs(const std::string& path);

}  // namespace velmora::platform
