/*
 * Builds the HTTP clients and requests used to reach the backend, and picks which backend host to
 * use. The clients differ mainly in their dial function. The IPv6 client resolves through the mesh
 * DNS servers and tries each AAAA address in turn. The DNS-over-TLS client resolves names through
 * raced DoT connections and dials only the first address. The proxy client goes through a local
 * SOCKS5 port. checkHealth tries these routes in turn against a host's health path, and
 * findBackend walks the candidate hosts in order with it.
 */
#include "api/transports.h"

#include <algorithm>

#include "api/netio.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/log.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using netio::tcp;

// Each mesh dial gets 10s for its lookup and connects together, and the TLS handshake gets another
// 10s; connectTimeout below is their sum.
constexpr auto kMeshDialTimeout = 10s;
constexpr auto kMeshTlsHandshakeTimeout = 10s;
// Per-address dial time for the DoT client, also passed to the DoT race as each endpoint's connect
// limit.
constexpr auto kDotDialTimeout = 2s;
constexpr auto kDotClientTimeout = 30s;
// The plain and proxy health-check routes are bounded like the DNS-over-TLS
// one: a black-holed candidate must not hang backend selection.
constexpr auto kHealthRouteTimeout = 30s;
constexpr auto kKeepAlive = 30s;

Result<HttpRequest> build(const std::string& method, const requestHandler& handler, const std::string& path,
                          std::string body) {
  return newRequest(method, sformat("%s/%s", handler.backend, path), std::move(body));
}

Result<DialedSocket> connectFirstUsable(const Context& ctx, const Addresses& addrs, const std::string& port,
                                        Clock::duration timeout) {
  unsigned long portNum = 0;
  try {
    portNum = std::stoul(port);
  } catch (...) {
    // An unparsable port becomes 70000 so the range check rejects it.
    portNum = 70000;
  }
  if (portNum > 65535) return fail(sformat("dial tcp: address %s: invalid port", port));
  auto deadline = Clock::now() + timeout;
  std::optional<Error> first;
  // Addresses are tried in order, each with a fair share of what is left.
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // With 10s and 3 addresses, the first gets 10/3 ≈ 3.3s; if it fails at once, the second gets
    // about 10/2 = 5s. A share never drops below 2s but never exceeds the time left.
    auto share = std::max<Clock::duration>(left / static_cast<long>(addrs.size() - i), 2s);
    share = std::min<Clock::duration>(share, left);
    asio::io_context io;
    tcp::socket sock(io);
    auto r = netio::dialTcp(sock, ctx, tcp::endpoint(addrs[i], static_cast<unsigned short>(portNum)), share);
    if (r) return DialedSocket(std::move(sock));
    // The first error is kept, not the last.
    if (!first) first = r.error();
    // Once the context has ended, later addresses would fail at once, so the loop stops.
    if (ctx.done()) break;
  }
  // No address was tried: the list was empty or the deadline had already passed.
  if (!first) return fail(errorf("dial tcp: %w", ErrIOTimeout()));
  return fail(*first);
}

Result<DialedSocket> dialOne(const Context& ctx, const asio::ip::address& a, const std::string& port,
                             Clock::duration timeout) {
  return connectFirstUsable(ctx, Addresses{a}, port, timeout);
}

}  // namespace

// The body goes as JSON and, unlike the GET and DELETE requests, carries no Authorization token.
Result<HttpRequest> makePostRequest(const requestHandler& handler, const std::string& path,
                                    const std::string& body) {
  auto r = build("PUT", handler, path, body);
  if (!r) return r;
  r->headers.emplace_back("Content-Type", "application/json");
  return r;
}

Result<HttpRequest> makeGetRequest(const requestHandler& handler, const std::string& path,
                                   const std::string& token) {
  auto r = build("GET", handler, path, {});
  if (!r) return r;
  r->headers.emplace_back("Authorization", "Token " + token);
  return r;
}

Result<HttpRequest> makeDeleteRequest(const requestHandler& handler, const std::string& path,
                                      const std::string& token) {
  auto r = build("DELETE", handler, path, {});
  if (!r) return r;
  r->headers.emplace_back("Authorization", "Token " + token);
  return r;
}

namespace {

// Every backend client trusts the extra bundle beside the system's roots.
TransportOptions backendOptions(const BackendSettings& backend) {
  TransportOptions o;
  o.extraRootCAFile = backend.extraRootCAFile;
  return o;
}

}  // namespace

BackendSettings backendSettings(const deploy::DeploymentConfig& cfg) {
  BackendSettings s;
  s.hosts = cfg.BackendHosts;
  s.discoveryDomain = cfg.BackendDiscoveryDomain;
  s.meshBackendHost = cfg.MeshBackendHost;
  s.resolvers = {cfg.MeshDnsServers, cfg.PublicResolvers};
  s.dotEndpoints = cfg.DotEndpoints;
  s.extraRootCAFile = cfg.ExtraRootCAFile;
  return s;
}

std::shared_ptr<HttpClient> NewIPv6HTTPClient(const BackendSettings& backend,
                                              const std::vector<std::string>& dnsServers,
                                              Clock::duration timeout) {
  auto resolver = newMeshResolver(dnsServers);
  TransportOptions o = backendOptions(backend);
  o.dial = [resolver](const Context& ctx, const std::string& host,
                      const std::string& port) -> Result<DialedSocket> {
    // One 10s child context bounds both the lookup and the connects of this dial. Cancel releases
    // it on every return path.
    auto [dctx, cancel] = withTimeout(ctx, kMeshDialTimeout);
    struct Cancel {
      CancelFunc f;
      ~Cancel() { f(); }
    } onExit{cancel};
    // Only AAAA records are used, so the backend must be reachable over IPv6 through the mesh.
    auto addrs = resolver->lookupIP(dctx, host, /*ipv6Only=*/true);
    if (!addrs) return fail(errorf("dial tcp6 %s: %w", joinHostPort(host, port), addrs.error()));
    return connectFirstUsable(dctx, *addrs, port, kMeshDialTimeout);
  };
  // Dial plus TLS handshake: 10s + 10s = 20s.
  o.connectTimeout = kMeshDialTimeout + kMeshTlsHandshakeTimeout;
  o.keepAlive = kKeepAlive;
  o.proxy = TransportOptions::Proxy::Environment;
  o.http2 = true;
  o.maxIdleConns = 100;
  o.idleConnTimeout = 90s;
  o.expectContinueTimeout = 1s;
  o.timeout = timeout;
  return std::make_shared<HttpClient>(std::move(o));
}

Dialer dotDialer(std::shared_ptr<Resolver> resolver) {
  return [resolver](const Context& ctx, const std::string& h, const std::string& p) -> Result<DialedSocket> {
    std::string host, port;
    std::string address = joinHostPort(h, p);
    // Host and port are re-joined and split, so a malformed pair fails before any lookup.
    if (!splitHostPort(address, host, port)) {
      return fail(
          errorf("split host/port: %w", Error(sformat("address %s: missing port in address", address))));
    }
    asio::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    // An IP literal is dialled directly; DNS-over-TLS is used only for names.
    if (!ec) return dialOne(ctx, literal, port, kDotDialTimeout);
    // Both families are looked up and ordered by sortForDialling, so front() is the preferred
    // address.
    auto addrs = resolver->lookupIP(ctx, host, /*ipv6Only=*/false);
    if (!addrs) return fail(errorf("DoT resolve failed for %s: %w", host, addrs.error()));
    if (addrs->empty()) return fail(sformat("no A/AAAA records for %s", host));
    // Only the first address is dialled.
    return dialOne(ctx, addrs->front(), port, kDotDialTimeout);
  };
}

std::shared_ptr<HttpClient> GetHTTPClientWithDoT(const BackendSettings& backend) {
  TransportOptions o = backendOptions(backend);
  // One root store serves both the TLS race inside the resolver and the client's own connections.
  auto roots = loadRootStore(o.extraRootCAFile);
  o.roots = roots;
  // Each call builds a new resolver and client, so nothing is pooled across calls.
  o.dial = dotDialer(newDotResolver(backend.dotEndpoints, kDotDialTimeout, roots));
  o.keepAlive = kKeepAlive;
  o.proxy = TransportOptions::Proxy::None;
  o.http2 = true;
  o.maxIdleConns = 64;
  o.idleConnTimeout = 90s;
  o.responseHeaderTimeout = 15s;
  o.expectContinueTimeout = 1s;
  o.timeout = kDotClientTimeout;
  return std::make_shared<HttpClient>(std::move(o));
}

namespace {

Result<TransportOptions> socksOptions(const BackendSettings& backend, int port) {
  // Ports outside 1..65535 fail before any client is built.
  if (port <= 0 || port > 65535) return fail(sformat("socks5: invalid proxy port %d", port));
  TransportOptions o = backendOptions(backend);
  o.proxy = TransportOptions::Proxy::Socks5;
  // The proxy is always on the IPv4 loopback at the given port.
  o.socks5Address = sformat("127.0.0.1:%d", port);
  return o;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> getHTTProxyClient(const BackendSettings& backend, int port) {
  auto o = socksOptions(backend, port);
  if (!o) return fail(o.error());
  return std::make_shared<HttpClient>(std::move(*o));
}

Result<bool> checkHealth(const BackendSettings& backend, const std::string& host, int freeProxyPort) {
  auto req = newRequest("GET", sformat("https://%s/hcheck/", host));
  if (!req) return fail(req.error());
  // Routes are tried in order: the DNS-over-TLS client, then a direct client without proxy, then
  // the SOCKS5 proxy when a port was given. Only a failed send moves on to the next route.
  auto resp = GetHTTPClientWithDoT(backend)->send(*req);
  if (!resp) {
    TransportOptions plain = backendOptions(backend);
    plain.proxy = TransportOptions::Proxy::None;
    plain.timeout = kHealthRouteTimeout;
    resp = HttpClient(std::move(plain)).send(*req);
  }
  if (!resp) {
    if (freeProxyPort == 0) return fail("could not make good request");
    auto o = socksOptions(backend, freeProxyPort);
    if (!o) {
      logging::error(o.error());
      return fail(o.error());
    }
    o->timeout = kHealthRouteTimeout;
    resp = HttpClient(std::move(*o)).send(*req);
    if (!resp) return fail(resp.error());
  }
  // A status other than 200 fails without trying another route, so the function never returns
  // false.
  if (resp->status == 200) return true;
  return fail("response not 200");
}

std::string findBackend(const BackendSettings& backend, int freeProxyPort) {
  std::vector<std::string> candidates = backend.hosts;
  // A host found through the discovery domain's TXT record is tried after all configured hosts.
  if (auto txt = dnsutils::GetTXTFromDomain(backend.resolvers, backend.discoveryDomain)) candidates.push_back(*txt);
  // One after another: the order is the preference.
  for (const auto& host : candidates) {
    if (auto healthy = checkHealth(backend, host, freeProxyPort); healthy && *healthy) return "https://" + host;
  }
  logging::debug("fell back to default backend");
  // With no healthy host the first candidate is used anyway; with no candidates at all, only the
  // scheme is returned.
  return "https://" + (candidates.empty() ? std::string() : candidates.front());
}

}  // namespace velmora::api
