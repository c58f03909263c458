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

namespace velmora::api {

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
std::shared_ptr<HttpClient> NewIPv6HTTPClient(const std::vector<std::string>& dnsServers,
                                              Clock::duration timeout);

// Client whose names are resolved over DNS-over-TLS by racing the
// deployment's DotEndpoints; a new resolver and pool per call.
std::shared_ptr<HttpClient> GetHTTPClientWithDoT();

// Client through the SOCKS5 proxy at 127.0.0.1:port.
Result<std::shared_ptr<HttpClient>> getHTTProxyClient(int port);

// The dialler of GetHTTPClientWithDoT's connections, over `resolver`.
Dialer dotDialer(std::shared_ptr<Resolver> resolver);

// GET https://HOST/hcheck/ over DNS-over-TLS, then a plain client, then
// (with a proxy port) the proxy. true on status 200; otherwise an error.
Result<bool> checkHealth(const std::string& host, int freeProxyPort);

// "https://HOST" of the first healthy candidate (BackendHosts, then the
// host named by BackendDiscoveryDomain's TXT record), else of the first.
std::string findBackend(int freeProxyPort);

}  // namespace velmora::api
