#pragma once
// The work that the streaming methods start. The tunnel, the proxy engine and
// the mesh node live in other modules; the service is handed them here, so
// the methods can be driven by scripted workers in tests.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "model/worker_requests.h"

namespace velmora::grpcserver {

// Workers report on the queues they are given. Once the call that started
// them has ended, the queues are closed and every report is dropped at once.
struct Workers {
  // Runs the tunnel until ctx ends; reports "awg-on" / "awg-off".
  std::function<void(const Context& ctx, const model::AWGTunnelRequest& req, Chan<std::string>& vpnState)>
      ConnectAmneziaWireGuard;
  // Runs the engine until ctx ends; reports "on" / "off" and captured domains.
  std::function<Result<void>(const Context& ctx, const model::EngineRequest& req, Chan<std::string>& state,
                             Chan<std::string>& domains)>
      StartEngine;
  // Makes the node record (once per service process).
  std::function<std::shared_ptr<model::MeshNode>()> NewNode;
  // Runs the node until ctx ends.
  std::function<Result<void>(const Context& ctx, const std::shared_ptr<model::MeshNode>& node)> StartNode;
};

// Workers for a build without tunnel, engine or mesh support: each fails the
// way its real counterpart reports a failure, and none claims success.
Workers unavailableWorkers();

}  // namespace velmora::grpcserver
