#pragma once
// Proof that traffic flows through a freshly started engine: an HTTP fetch
// of the address-echo service through the engine's local SOCKS5 inbound.
#include <charconv>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace velmora::vpnmanager {

// "no inbounds configured"
const Error& ErrNoInbounds();

// GET `url` through the SOCKS5 proxy at `proxyAddress` ("host:port", no
// authentication, names resolved by the proxy) within 10 seconds of `ctx`;
// the whole body, whatever the HTTP status.
Result<std::string> GetUrlThroughSocks5Proxy(const Context& ctx, const std::string& url,
                                             const std::string& proxyAddress);

// Fetches the address-echo host through 127.0.0.1:port. Passed (true) on any
// HTTP status; only transport failures fail.
Result<bool> HealthCheck(const Context& ctx, int port);

// The same probe on the port of the configuration's first inbound.
template <class Config>
requires requires(const Config& c) {
  c.Inbounds.front().Port;
}
Result<bool> HealthCheck(const Context& ctx, const Config& config) {
  if (config.Inbounds.empty()) return fail(ErrNoInbounds());
  const std::string& text = config.Inbounds.front().Port;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return fail(sformat("invalid inbound port %q", text));
  }
  return HealthCheck(ctx, port);
}

}  // namespace velmora::vpnmanager
