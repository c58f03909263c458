#pragma once
// Files the elevated local service shares with the user who started it, and
// a flush to stable storage for plain copies.
#include <string>

#include "base/error.h"

namespace velmora::platform {

// The configuration folder of the user who launched this process. When the
// process was elevated by a helper that records the invoking user (pkexec on
// Linux), that user's folder rather than the administrator's.
Result<std::string> launchingUserConfigDir();

// Creates `folder` (owner-only, with missing parents) and writes
// folder/name owner-only, acting as the launching user: the file belongs to
// them, and no link they planted can turn an elevated write elsewhere.
Result<void> writeLaunchingUserFile(const std::string& folder, const std::string& name,
                                    const std::string& data);

// Flushes the named file's data to stable storage.
Result<void> syncFile(const std::string& path);

}  // namespace velmora::platform
