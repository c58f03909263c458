#include "vpnmanager/service/probe.h"

#include <charconv>
#include <chrono>
#include <iostream>

#include "base/format.h"
#include "base/hostport.h"
#include "base/log.h"
#include "dnsutils/exchange.h"
#include "httpclient/http.h"

namespace velmora::vpnmanager {

using namespace std::chrono_literals;

const Error& ErrNoInbounds() {
  static const Error e("no inbounds configured");
  return e;
}

Result<std::string> GetUrlThroughSocks5Proxy(const Context& ctx, const std::string& url,
                                             const std::string& proxyAddress) {
  // The request carries budget.ctx(), so either the caller's cancellation or the 10 seconds ends
  // it.
  ScopedContext budget(ctx, 10s);
  std::string host, port;
  // E.g. ":1080" splits, but its empty host fails here before any connection.
  if (!splitHostPort(proxyAddress, host, port) || host.empty() || port.empty()) {
    return fail(errorf("could not connect to Socks5 proxy: %w",
                       Error(sformat("address %s: missing host or port", proxyAddress))));
  }
  auto req = httpclient::newRequest("GET", url);
  if (!req) return fail(errorf("could not create HTTP request: %w", req.error()));
  req->ctx = budget.ctx();

  httpclient::TransportOptions o;
  // socks5h: the proxy resolves the host, so no name leaves this machine
  // outside the tunnel.
  o.proxy = httpclient::TransportOptions::Proxy::Socks5;
  o.socks5Address = joinHostPort(host, port);
  auto resp = httpclient::HttpClient(std::move(o)).send(*req);
  if (!resp) {
    // The wrapped error keeps the original chain; only matching ErrResponseBody changes the
    // wording.
    const char* stage = resp.error().is(httpclient::ErrResponseBody()) ? "could not read response body: %w"
                                                                       : "could not perform request: %w";
    return fail(errorf(stage, resp.error()));
  }
  return std::move(resp->body);
}

Result<bool> HealthCheck(const Context& ctx, int port, const std::string& echoHost) {
  // An already ended context fails before any connection is attempted.
  if (auto err = ctx.err()) {
    std::cout << "HealthCheck: stopped by context" << std::endl;
    return fail(*err);
  }
  const std::string url = "http://" + echoHost;
  auto body = GetUrlThroughSocks5Proxy(ctx, url, sformat("127.0.0.1:%d", port));
  if (!body) return fail(body.error());
  logging::debug("HealthCheck result:", *body);
  return true;
}

Result<bool> HealthCheck(const Context& ctx, const model::EngineConfig& config, const std::string& echoHost) {
  if (!config.Inbounds || config.Inbounds->empty()) return fail(ErrNoInbounds());
  const std::string& text = config.Inbounds->front().Port;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "1080x" fails because parsing stops before the end; "0" and "70000" fail the range check.
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return fail(sformat("invalid inbound port %q", text));
  }
  return HealthCheck(ctx, port, echoHost);
}

}  // namespace velmora::vpnmanager
