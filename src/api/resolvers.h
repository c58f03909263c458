#pragma once
// The transports' own resolvers: one that asks the DNS servers inside the
// mesh over UDP/IPv6, and one whose every connection is the winner of a TLS
// race between the DNS-over-TLS endpoints.
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "api/netio.h"
#include "base/context.h"
#include "base/error.h"
#include "deploy/deploy_config.h"

namespace velmora::api {

using Addresses = std::vector<asio::ip::address>;

class Resolver {
public:
  virtual ~Resolver() = default;
  // IPv6 addresses only, or both families (ordered for dialling).
  virtual Result<Addresses> lookupIP(const Context& ctx, const std::string& host, bool ipv6Only) = 0;
};

// Opens the mesh resolver's connection: the first server of `dnsServers`
// ("[v6]:port", "v6" or "host" with port 53 implied) that a UDP-over-IPv6
// socket can be connected to. An empty list fails with "no DNS servers
// provided"; otherwise the last dial error is returned.
Result<void> dialMeshDNS(netio::udp::socket& sock, const Context& ctx,
                         const std::vector<std::string>& dnsServers);

std::shared_ptr<Resolver> newMeshResolver(std::vector<std::string> dnsServers);

// Races TCP+TLS connections to every endpoint under a 4-second budget taken
// from ctx; the first verified connection wins and the rest are closed.
Result<std::unique_ptr<netio::TlsConn>> raceDotEndpoints(const Context& ctx,
                                                         const std::vector<deploy::DotEndpoint>& endpoints,
                                                         Clock::duration dialTimeout, const RootStore& roots);

std::shared_ptr<Resolver> newDotResolver(std::vector<deploy::DotEndpoint> endpoints,
                                         Clock::duration dialTimeout, RootStore roots);

// Orders destination addresses the way a dialler should try them (the
// destination address selection rules that matter here: usable first, then
// matching label, then precedence).
void sortForDialling(Addresses& addrs);

}  // namespace velmora::api
