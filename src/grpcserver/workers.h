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

namespace velmora::grpcserver {

// The fields of AWGConfiguration that reach the tunnel.
struct AWGTunnelRequest {
  std::string clientConfig;
  std::string serverIPv4;
  std::vector<std::string> excludeCidrIPv4;
  std::vector<std::string> excludeCidrIPv6;
};

struct EngineRequest {
  std::string configJSON;
  std::string serverIPv4;
  int port = 0;
  bool withSocksTun = false;
  bool collectDomains = true;
  bool localDNSIsRunning = false;
  bool doHealthCheck = false;
  std::vector<std::string> excludeCidrIPv4;
  std::vector<std::string> excludeCidrIPv6;
};

struct MeshPeerInfo {
  std::string uri;
  bool up = false;
};

// The service's mesh node record, shared by every ConnectYggPrivate call.
class MeshNode {
public:
  virtual ~MeshNode() = default;
  virtual std::vector<MeshPeerInfo> GetPeers() = 0;
};

// Workers report on the queues they are given. Once the call that started
// them has ended, the queues are closed and every report is dropped at once.
struct Workers {
  // Runs the tunnel until ctx ends; reports "awg-on" / "awg-off".
  std::function<void(const Context& ctx, const AWGTunnelRequest& req, Chan<std::string>& vpnState)>
      ConnectAmneziaWireGuard;
  // Runs the engine until ctx ends; reports "on" / "off" and captured domains.
  std::function<Result<void>(const Context& ctx, const EngineRequest& req, Chan<std::string>& state,
                             Chan<std::string>& domains)>
      StartEngine;
  // Makes the node record (once per service process).
  std::function<std::shared_ptr<MeshNode>()> NewNode;
  // Runs the node until ctx ends.
  std::function<Result<void>(const Context& ctx, const std::shared_ptr<MeshNode>& node)> StartNode;
};

// Workers for a build without tunnel, engine or mesh support: each fails the
// way its real counterpart reports a failure, and none claims success.
Workers unavailableWorkers();

}  // namespace velmora::grpcserver
