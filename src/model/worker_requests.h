#pragma once
// What the service hands the workers of its streaming methods (the tunnel,
// the proxy engine, the mesh node), so those workers need not know the
// service host that calls them.
#include <string>
#include <vector>

namespace velmora::model {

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

}  // namespace velmora::model
