#pragma once
// Turning a server's engine configuration into the one a connection runs,
// and the configuration of the free backend-access proxy.
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/engine_config.h"

namespace velmora::vpnmanager {

// The deployment's values an adapted configuration names.
struct AdaptSettings {
  std::string dohServer;        // the engine's DNS-over-HTTPS server
  std::string addressEchoHost;  // always routed through the proxy, so a probe sees the proxy's address
};

// Adapts a server's configuration for one connection: local SOCKS port, the
// resolved server address and, for the "Proxy" protocol (withSocksTun false),
// exclusion rules, DNS servers and proxy-only domain routing. The source is
// left untouched; the result is a deep copy.
Result<model::EngineConfig> AdaptEngineConfig(const model::EngineConfig& source, const AdaptSettings& settings,
                                              int localPort,
                                              const std::string& serverIPv4, bool withSocksTun,
                                              const std::vector<std::string>& proxyOnlyDomains,
                                              const std::vector<std::string>& excludeIPv4,
                                              const std::vector<std::string>& excludeIPv6);

const Error& ErrConfigHasNoInbounds();
const Error& ErrConfigHasInvalidOutbounds();

// The deployment's values of the free backend-access proxy.
struct FreeProxySettings {
  std::string backendHostPattern;  // the country's backend mirror, "%s" standing for the country
  std::string userId;
  std::vector<std::string> serverNames;  // one drawn per outbound
  std::vector<std::string> shortIds;     // one drawn per outbound
  std::string publicKey;
};

// The backend-access configuration: one REALITY outbound per country, used
// only for that country's backend mirror; all other traffic goes direct.
model::EngineConfig GetFreeProxyConfig(const std::map<std::string, std::string>& countryServers, int port,
                                       const FreeProxySettings& settings);

}  // namespace velmora::vpnmanager
