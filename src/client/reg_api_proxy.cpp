/*
 * Resolves each country's backend proxy host to its first IPv4 address, picks a free local port,
 * and builds an engine config for both. The service then runs that config over a gRPC stream
 * watched in a caller-owned task.
 */
#include "client/reg_api_proxy.h"

#include <chrono>

#include "base/log.h"
#include "vpnmanager/engine_config.h"
#include "vpnmanager/ports.h"

namespace velmora::client {

using namespace std::chrono_literals;

Result<int> startAPIProxy(const std::shared_ptr<grpcclient::ServiceClient>& client,
                          const std::map<std::string, std::string>& backendProxyHosts,
                          const dnsutils::ResolverSettings& resolvers,
                          const vpnmanager::FreeProxySettings& freeProxy, const Context& life,
                          TaskGroup& tasks) {
  std::map<std::string, std::string> countries;
  {
    // A slow early host can use up the shared budget and leave later lookups to fail.
    ScopedContext budget(life, 5s);  // for all lookups together
    for (const auto& [country, host] : backendProxyHosts) {
      auto addrs = dnsutils::GetDNSRecords(budget.ctx(), resolvers, host, dnsutils::TypeA);
      if (!addrs) {
        logging::errorf("error getting IPv4 from domain %s: %v", host, addrs.error());
        continue;
      }
      if (addrs->empty()) {
        logging::error("No IPv4 address found for domain:", host);
        continue;
      }
      countries[country] = addrs->front();
    }
  }
  // No free port returns 0 rather than an error, and no stream is started.
  auto ports = vpnmanager::GetFindFreePorts(2080, 3080, 1);
  if (!ports) return fail(ports.error());
  if (ports->empty()) {
    logging::error("no free ports found");
    return 0;
  }
  const int port = ports->front();
  velmoraserver::VLESSConfiguration req;
  req.set_vlessconfigjson(vpnmanager::GetFreeProxyConfig(countries, port, freeProxy).Dump());
  req.set_port(port);
  req.set_withsockstun(false);
  req.set_collectdomains(false);
  req.set_dohealthcheck(false);
  // The task holds copies of the client pointer, context and request, so it needs none of the
  // caller's arguments after the return.
  tasks.go([client, life, req = std::move(req)] {
    ScopedContext call(life);
    auto stream = client->ConnectVLESSStream(call.ctx(), req);
    for (;;) {
      auto msg = stream->recv();
      if (msg) continue;
      const auto& st = stream->status();
      // A clean end is silent; UNAVAILABLE is logged as an error, anything else as a warning.
      if (st.ok()) break;
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
        logging::errorf("Setup api proxy streamState failed: %v", grpcclient::callError(st));
      } else {
        logging::warningf("Receive failed: %v", grpcclient::callError(st));
      }
      break;
    }
  });
  return port;
}

}  // namespace velmora::client
