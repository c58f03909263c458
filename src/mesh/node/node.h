#pragma once
// The service's mesh node: the node program (MeshNodePath) as a child process
// with a configuration generated at each start (fresh keys, so a new mesh
// address; no multicast; its own admin socket; a TUN adapter), peered with
// the deployment's peers over links disguised by a password and a borrowed
// TLS server name. Ten seconds after start the peers' names are resolved
// again, through the mesh's DNS servers and then the public ones, and the
// node is given the addresses instead. The node's admin socket says which
// links are up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "dnsutils/dnsutils.h"
#include "model/worker_requests.h"
#include "platform/child_process.h"
#include "platform/mesh_firewall.h"
#include "platform/net_types.h"

namespace velmora::mesh {

inline constexpr const char* kMeshInterfaceName = "VelmoraMesh";

// A lookup of `host` for one record type, as dnsutils answers it.
using RecordLookup = std::function<Result<std::vector<std::string>>(
    const Context& ctx, const std::string& host, std::uint16_t type)>;

struct NodeSettings {
  std::string nodePath;   // the node program
  std::string socketDir;  // the admin socket's folder, made for root alone
  std::vector<std::string> peerHosts;
  std::vector<std::string> serverNames;
  std::string password;
  // The backend's mesh nodes (addresses or prefixes within the mesh's
  // 200::/7): the only mesh hosts that may open connections to this one.
  std::vector<std::string> allowedIPs;
  // Keeps everyone else out through the node's adapter; without one the
  // node does not start.
  std::shared_ptr<platform::MeshFirewall> firewall;
  std::string interfaceName = kMeshInterfaceName;
  std::uint32_t mtu = 65535;
  // Before the first re-resolution, and the pause after it.
  std::chrono::milliseconds resolveAfter{10000};
  std::chrono::milliseconds settle{2000};
  // The mesh's DNS servers, then the public resolvers; when a lookup is
  // not given, dnsutils asks `resolvers`.
  RecordLookup meshLookup;
  RecordLookup publicLookup;
  dnsutils::ResolverSettings resolvers;
};

// The backend's mesh nodes as prefixes; an entry that is not an IPv6 address
// or prefix within the mesh is an error naming it.
Result<std::vector<platform::IPPrefix>> backendPrefixes(const std::vector<std::string>& nodes);

// One entry drawn uniformly; "" for an empty list.
std::string randomRecord(const std::vector<std::string>& list);

// One built-in peer: "scheme://host:port".
class peer {
public:
  peer(std::string url, const NodeSettings& settings) : url(std::move(url)), settings_(&settings) {}
  std::string url;

  std::string getHostname() const;
  Result<std::string> getIp(const Context& ctx, std::uint16_t recordType) const;
  Result<std::string> getIpURL(const Context& ctx, std::uint16_t recordType) const;
  // The URL with "password" and a drawn "sni", in that order.
  std::string fullUrl() const;

private:
  std::string withQuery(const std::string& url) const;
  const NodeSettings* settings_;
};

class peersManager {
public:
  explicit peersManager(const NodeSettings& settings);
  std::vector<std::string> getPeersRAWURLs() const;
  std::vector<std::string> getPeersIPURLs(const Context& ctx) const;
  std::vector<peer> peers;
};

class Node final : public model::MeshNode {
public:
  Node(std::shared_ptr<platform::ChildLauncher> launcher, NodeSettings settings);
  ~Node() override;

  // The node's links; every one listed is up.
  std::vector<model::MeshPeerInfo> GetPeers() override;
  bool IsUp();
  // The node's mesh address ("" while it does not run).
  std::string address();

  Result<void> AddPeersInit(const Context& ctx);
  // Change the configured peers; the node takes them at its next (re)start.
  Result<void> addPeers(const std::vector<std::string>& urls);
  Result<void> removePeers(const std::vector<std::string>& urls);
  // Checks that the node's TUN adapter runs.
  Result<void> startTun();
  void Stop();

  std::vector<std::string> peerURLs() const;
  const NodeSettings& settings() const { return settings_; }

private:
  friend Result<void> StartNode(const Context& ctx, Node& node);
  // Generates the key pair of this start.
  Result<void> newConfig();
  // Starts the node program with the current configuration and waits for
  // its admin socket.
  Result<void> startCore(const Context& ctx);
  void stopCore();
  // Puts the filter on the adapter, before the node makes it.
  Result<void> guardAdapter();
  Result<nlohmann::json> admin(const std::string& request);
  std::string socketPath() const;

  std::shared_ptr<platform::ChildLauncher> launcher_;
  NodeSettings settings_;
  peersManager manager_;
  mutable std::mutex mu_;
  bool running_ = false;
  bool guarded_ = false;  // our filter is in place
  std::vector<std::string> peerURLs_;
  std::vector<std::string> configuredPeers_;  // what the core runs with
  nlohmann::json cfg_;
  std::unique_ptr<platform::ChildProcess> core_;
};

// Runs the node until ctx ends, then stops it.
Result<void> StartNode(const Context& ctx, Node& node);

// The service's mesh workers for `settings`.
struct MeshWorkers {
  std::function<std::shared_ptr<model::MeshNode>()> NewNode;
  std::function<Result<void>(const Context&, const std::shared_ptr<model::MeshNode>&)> StartNode;
};
MeshWorkers meshWorkers(std::shared_ptr<platform::ChildLauncher> launcher, NodeSettings settings);

}  // namespace velmora::mesh
