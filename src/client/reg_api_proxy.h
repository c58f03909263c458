#pragma once
// The backend-access proxy: an engine in the service through which the
// client reaches the backend where it cannot directly.
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "dnsutils/dnsutils.h"
#include "grpcclient/client.h"
#include "vpnmanager/engine_config.h"

namespace velmora::client {

// Starts the backend-access proxy in the service: one engine whose outbound
// per country reaches that country's backend proxy host, on a free local
// port from 2080 to 3080. Returns the port at once (0 when none was free);
// the stream runs in `tasks` until the service ends it or `life` ends. The
// hosts are looked up with `resolvers`.
Result<int> startAPIProxy(const std::shared_ptr<grpcclient::ServiceClient>& client,
                          const std::map<std::string, std::string>& backendProxyHosts,
                          const dnsutils::ResolverSettings& resolvers,
                          const vpnmanager::FreeProxySettings& freeProxy, const Context& life,
                          TaskGroup& tasks);

}  // namespace velmora::client
