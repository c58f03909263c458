#pragma once
// Everything that belongs to a deployment rather than to the code: backend
// hosts, mesh peers and resolvers, public resolvers and DNS-over-TLS
// endpoints, REALITY parameters, built-in secrets, links and the paths of the
// external components. Compiled-in defaults, overridable by a JSON file named
// by VELMORA_DEPLOY (or velmora.deploy.json beside the executable, else in
// the system's settings folder), so tests and demos point everything at
// loopback.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::deploy {

struct DotEndpoint {
  std::string address;     // "ip:port"
  std::string serverName;  // TLS name checked against the certificate
};

// Waits of the client that tests and demos shorten; the defaults are the
// product's own.
struct ClientTimings {
  int SignInRetryMs = 5000;            // between failed sign-in steps
  int ConnectTimeoutMs = 30000;        // a connection attempt that never comes up
  int UpdateFirstCheckMs = 120000;     // the first update check after start
  int UpdateCheckIntervalMs = 3600000;  // later update checks
};

// What the SOCKS tunnel's forwarder may hold for the local programs that
// send into it. A relay costs the service two descriptors and 128 KiB, so
// 1024 of them stay well inside the descriptors the service raises itself
// to, while far above what one user's browsing keeps open; an idle relay is
// reset after five minutes, as many NAT gateways do, so applications already
// keep long-lived connections alive themselves.
struct SocksTunLimits {
  int MaxRelays = 1024;
  int MaxUdpSessions = 256;
  int RelayIdleSeconds = 300;
};

struct DeploymentConfig {
  // Local service.
  std::string ServiceHost = "127.0.0.1";
  int ServicePort = 31415;
  // Where a service that no client started keeps its token (administrators
  // only); empty: the platform's folder for it.
  std::string ServiceTokenFolder;

  // Backend (REST API).
  std::vector<std::string> BackendHosts;
  std::string BackendHostPattern;
  std::string BackendDiscoveryDomain;
  std::string MeshBackendHost;
  std::vector<std::string> MeshDnsServers;  // "[ipv6]:53"
  // Mesh addresses (or prefixes) of the backend's nodes: the only mesh hosts
  // the mesh adapter's filter lets open connections to this one.
  std::vector<std::string> MeshBackendNodes;
  std::map<std::string, std::string> BackendProxyHosts;  // country code → host
  std::string AddressEchoHost;

  // Public resolvers: "ip" (port 53 implied) or "ip:port".
  std::vector<std::string> PublicResolvers;
  std::vector<DotEndpoint> DotEndpoints;
  // Extra PEM bundle trusted next to the system roots (tests use their own CA).
  std::string ExtraRootCAFile;

  // Free backend-access proxy (REALITY).
  std::vector<std::string> CamouflageServerNames;
  std::vector<std::string> RealityShortIds;
  std::string RealityPublicKey;
  std::string FreeProxyUserId;
  std::string EngineDohServer;

  // Mesh node.
  std::vector<std::string> MeshPeerHosts;
  std::vector<std::string> MeshPeerServerNames;
  std::string MeshPeerPassword;

  // Built-in secrets shared with the backend or other builds.
  std::string RegistrationHashKey;
  std::string SettingsPassphrase;

  // Links shown to the user.
  std::string SignInBotUrl;
  std::string DomainCollectionHelpUrl;

  // External components run by the service.
  std::string EnginePath;
  // The unprivileged account the engine runs under ("nobody" when it does
  // not exist); the package makes it.
  std::string EngineUser;
  std::string MeshNodePath;
  // Where the mesh node's admin socket is made; only the service may enter.
  std::string MeshSocketDir;
  // The userspace WireGuard device; empty: amneziawg-go when installed,
  // else wireguard-go.
  std::string WireGuardPath;
  // Where the tunnel's UAPI socket is made (Linux).
  std::string WireGuardSocketDir;
  std::string ResourcesDir;  // empty: "Resources" beside the executable
  // The program that starts the service for the client, run as the user
  // with the service's executable and arguments; empty: the platform's
  // elevation (consent prompt). Tests and demos name a plain starter.
  std::string ServiceLauncher;

  ClientTimings Timings;
  SocksTunLimits SocksTun;
};

// The compiled-in defaults.
DeploymentConfig defaults();

// Applies a JSON override document on top of `base`. Unknown keys and wrong
// types are errors naming the key.
Result<DeploymentConfig> applyOverride(DeploymentConfig base, const std::string& jsonText);

inline constexpr const char* kFileName = "velmora.deploy.json";

// defaults() plus the override file, if any: VELMORA_DEPLOY names it; else
// velmora.deploy.json in `exeDir` when present; else the one in `systemDir`
// (an installed package keeps it under /etc) when present.
Result<DeploymentConfig> load(const std::string& exeDir, const std::string& systemDir = {});

}  // namespace velmora::deploy
