/*
 * Keeps the server's IPv4 address in a cache behind its own mutex and fills it by DNS. ipv4
 * resolves and refreshes the cache, GetIpv4 adds logging, and EndpointV4 prefers the cache and
 * resolves only on a miss.
 */
#include "vpnmanager/server_runtime.h"

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"

namespace velmora::vpnmanager {

using namespace std::chrono_literals;

bool ServerRuntime::IsConnected() const {
  return AWGConnected || VLESSConnected;
}

std::string ServerRuntime::ServerIPv4() const {
  std::lock_guard lk(ipMu_);
  return serverIPv4_;
}

void ServerRuntime::SetServerIPv4(std::string address) {
  std::lock_guard lk(ipMu_);
  serverIPv4_ = std::move(address);
}

Result<std::string> ServerRuntime::ipv4(bool yggConnected, const dnsutils::ResolverSettings& resolvers) {
  // The 5-second limit hangs off the background context, so no caller's cancellation stops the
  // lookup.
  ScopedContext budget(Context::background(), 5s);
  const std::string host = Domain();
  auto addrs = yggConnected ? dnsutils::GetDNSRecordsYgg(budget.ctx(), resolvers, host, dnsutils::TypeA)
                            : dnsutils::GetDNSRecords(budget.ctx(), resolvers, host, dnsutils::TypeA);
  // The first A record wins and replaces the cached address; an error or an empty answer falls
  // back to the cache.
  if (addrs && !addrs->empty()) {
    SetServerIPv4(addrs->front());
    return addrs->front();
  }
  if (std::string cached = ServerIPv4(); !cached.empty()) return cached;
  logging::error("Error getting IPv4 from domain:", host);
  // With no cached address, a failed lookup returns its own error and an empty answer returns a
  // "no address" error.
  if (!addrs) return fail(addrs.error());
  return fail(sformat("no address for %s", host));
}

Result<std::string> ServerRuntime::GetIpv4(bool yggConnected, const dnsutils::ResolverSettings& resolvers) {
  auto r = ipv4(yggConnected, resolvers);
  if (!r) logging::error("Error getting IPv4:", r.error());
  return r;
}

ServerRuntime::EndpointV4Result ServerRuntime::EndpointV4(bool yggConnected,
                                                          const dnsutils::ResolverSettings& resolvers) {
  EndpointV4Result out;
  out.address = ServerIPv4();
  if (out.address.empty()) {
    auto r = ipv4(yggConnected, resolvers);
    if (r) {
      out.address = *r;
    } else {
      out.err = r.error();
    }
  }
  // The endpoint is built even when resolution failed, from whatever address is held, so callers
  // check err.
  out.endpoint = sformat("%s:%s", out.address, port());
  return out;
}

model::ServerList Records(const ServerList& servers) {
  return {servers.begin(), servers.end()};
}

}  // namespace velmora::vpnmanager
