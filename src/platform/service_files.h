#pragma once
// File work of the elevated local service: the token of a service that no
// client started, the files it touches on behalf of the user who launched it,
// and a flush to stable storage for plain copies.
#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::platform {

// Where a service that was started otherwise (not handed a token by a
// client) keeps its own token: a folder for administrators only.
// "/run/velmora" on Linux; "Velmora" in the machine's program-data folder on
// Windows.
std::string adminTokenFolder();

// Writes folder/name for administrators only, creating the folder (and its
// parents) so. An existing folder must be an administrator's and writable by
// administrators only, and so must every folder above it (on Linux: no link
// on the way, each one root's and closed to writes by others, or root's
// sticky /tmp), or nothing is written. The file is made afresh, never opened
// where something already stands.
Result<void> writeAdminOnlyFile(const std::string& folder, const std::string& name, const std::string& data);

// Runs `work`, which touches `path` on behalf of the user who launched this
// process, with that user's rights: on Linux with the pkexec caller's
// file-system identity (this thread only), so links and folders they do not
// own cannot turn it elsewhere; on Windows, which has no such switch for a
// caller it only knows by a token, only if `path` resolves to a place inside
// this user's profile. A process that was not elevated on someone's behalf
// runs `work` as itself.
Result<void> asLaunchingUser(const std::string& path, const std::function<Result<void>()>& work);

// Flushes the named file's data to stable storage.
Result<void> syncFile(const std::string& path);

}  // namespace velmora::platform
