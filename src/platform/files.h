#pragma once
#include <cstddef>
#include <istream>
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

// Reads a file that someone else may have put in place: only a regular file,
// opened without following a link in its last component and without waiting
// on it (a FIFO or a device is refused, never read), of at most `limit` bytes.
Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

// Copies src to dst (created or truncated), flushed to stable storage.
Result<void> CopyFile(const std::string& src, const std::string& dst);
// The same from a source already open; `srcName` names it in errors.
Result<void> CopyFile(std::istream& src, const std::string& srcName, const std::string& dst);

}  // namespace velmora::platform
