#pragma once
// File work of the elevated local service: the token of a service that no
// client started, the files it touches on behalf of the user who launched it,
// and a flush to stable storage for plain copies.
#include <cstdint>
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

// A caller of the service as the operating system knows it: the two ends
// of its loopback TCP connection, `peer` as gRPC names the caller's end
// ("ipv4:127.0.0.1:PORT") and `localPort` the service's.
struct LoopbackCaller {
  std::string peer;
  std::uint16_t localPort = 0;
};

// Runs `work`, which touches `path` on behalf of `caller`, with the caller's
// rights. On Linux the caller is the account that owns its end of the
// connection; `work` runs on a thread of its own with that account's whole
// identity (user, group and supplementary groups), so links and folders it
// may not use cannot turn the work elsewhere, and `path` must be a folder
// that account owns. A caller that cannot be known is refused. On Windows,
// which cannot tell the account behind a loopback connection this way,
// `path` must resolve to a place inside the profile of the user the service
// runs as.
Result<void> asCaller(const LoopbackCaller& caller, const std::string& path,
                      const std::function<Result<void>()>& work);

// Flushes the named file's data to stable storage.
Result<void> syncFile(const std::string& path);

}  // namespace velmora::platform
