#pragma once
// The service host: serves the AWG service on loopback until a restart
// request (then replaces the process with a fresh copy of itself) or an
// interrupt/terminate signal (then stops gracefully and returns).
#include <string>
#include <vector>

#include "base/error.h"
#include "grpcserver/workers.h"
#include "platform/platform.h"

namespace velmora::grpcserver {

struct HostOptions {
  platform::Platform platform;
  // The whole argument list of this process, program name first; a restart
  // starts the same executable with exactly these.
  std::vector<std::string> args;
  Workers workers;
  // Where "service-token" is written; empty: the launching user's Velmora
  // configuration folder.
  std::string tokenFolder;
};

// Returns only after a signal-initiated shutdown. Listening failures,
// serving failures and failed restarts are fatal.
void RunServer(int grpcPort, const HostOptions& opts);

// Replaces the process with a fresh run of its own executable, same
// arguments and environment. Never returns.
[[noreturn]] void restartSelf(const platform::Platform& platform, const std::vector<std::string>& args);

// Copies src to dst (created or truncated), flushed to stable storage.
Result<void> CopyFile(const std::string& src, const std::string& dst);

}  // namespace velmora::grpcserver
