#pragma once
// The three ways to the backend (mesh front over the mesh's own DNS, chosen
// host over DNS-over-TLS, local SOCKS5 proxy), the request builders, the
// health check and the choice of backend host.
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/resolvers.h"
#include "base/error.h"
#include "deploy/deploy_config.h"
#include "dnsutils/dnsutils.h"

namespace velmora::api {

// The deployment values the backend client works with, handed in by the
// process that builds it.
struct BackendSettings {
  std::vector<std::string> hosts;  // candidates, in order of preference
  std::string discoveryDomain;     // its TXT record names one more candidate
  std::string meshBackendHost;     // the backend's front inside the mesh
  dnsutils::ResolverSettings resolvers;
  std::vector<deploy::DotEndpoint> dotEndpoints;
  // PEM bundle every backend client trusts beside the system's roots.
  std::string extraRootCAFile;
};

BackendSettings backendSettings(const deploy::DeploymentConfig& cfg);

struct requestHandler {
  std::string backend;  // "https://host", no trailing slash
  std::shared_ptr<HttpClient> client;
};

// PUT with a JSON body (registration only); no authorisation.
Result<HttpRequest> makePostRequest(const requestHandler& handler, const std::string& path,
                                    const std::string& body);
// GET / DELETE with "Authorization: Token <token>".
Result<HttpRequest> makeGetRequest(const requestHandler& handler, const std::string& path,
                                   const std::string& token);
Result<HttpRequest> makeDeleteRequest(const requestHandler& handler, const std::string& path,
                                      const std::string& token);

// Client over the mesh: names resolved by `dnsServers` (first dialable one),
// every connection TCP over IPv6.
std::shared_ptr<HttpClient> NewIPv6HTTPClient(const BackendSettings& backend,
                                              const std::vector<std::string>& dnsServers,
                                              Clock::duration timeout);

// Client whose names are resolved over DNS-over-TLS by racing the
// DoT endpoints; a new resolver and pool per call.
std::shared_ptr<HttpClient> GetHTTPClientWithDoT(const BackendSettings& backend);

// Client through the SOCKS5 proxy at 127.0.0.1:port.
Result<std::shared_ptr<HttpClient>> getHTTProxyClient(const BackendSettings& backend, int port);

// The dialler of GetHTTPClientWithDoT's connections, over `resolver`.
Dialer dotDialer(std::shared_ptr<Resolver> resolver);

// GET https://HOST/hcheck/ over DNS-over-TLS, then a plain client, then
// (with a proxy port) the proxy. true on status 200; otherwise an error.
Result<bool> checkHealth(const BackendSettings& backend, const std::string& host, int freeProxyPort);

// "https://HOST" of the first healthy candidate (the hosts, then the host
// named by the discovery domain's TXT record), else of the first.
std::string findBackend(const BackendSettings& backend, int freeProxyPort);

}  // namespace velmora::api
