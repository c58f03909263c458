#pragma once
// The service host: serves the AWG service on loopback until a restart
// request (then replaces the process with a fresh copy of itself) or an
// interrupt/terminate signal (then stops gracefully and returns).
#include <optional>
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
  // Where a service that no client handed a token keeps the one it makes
  // (administrators only; see platform::adminTokenFolder()).
  std::string tokenFolder;
};

// Returns only after a signal-initiated shutdown. Listening failures,
// serving failures, a token that cannot be had and failed restarts are fatal.
void RunServer(int grpcPort, const HostOptions& opts);

// The service token that the client which started this service handed it;
// empty when the service was started otherwise. RunServer then makes its own
// and writes it to HostOptions::tokenFolder/"service-token".
Result<std::optional<std::string>> handedToken(const platform::Platform& platform);

// Replaces the process with a fresh run of its own executable, same
// arguments and environment, handing the new run the service token. Never
// returns.
[[noreturn]] void restartSelf(const platform::Platform& platform, const std::vector<std::string>& args,
                              const std::string& token);

}  // namespace velmora::grpcserver
