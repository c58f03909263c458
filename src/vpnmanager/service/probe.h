#pragma once
// Proof that traffic flows through a freshly started engine: an HTTP fetch
// of the address-echo service through the engine's local SOCKS5 inbound.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/engine_config.h"

namespace velmora::vpnmanager {

// "no inbounds configured"
const Error& ErrNoInbounds();

// GET `url` through the SOCKS5 proxy at `proxyAddress` ("host:port", no
// authentication, names resolved by the proxy) within 10 seconds of `ctx`,
// over the shared HTTP stack (its redirect rules, NO_PROXY never bypassing
// the proxy); the whole body, whatever the HTTP status.
Result<std::string> GetUrlThroughSocks5Proxy(const Context& ctx, const std::string& url,
                                             const std::string& proxyAddress);

// Fetches `echoHost` (the deployment's address-echo host) through
// 127.0.0.1:port. Passed (true) on any HTTP status; only transport failures
// fail.
Result<bool> HealthCheck(const Context& ctx, int port, const std::string& echoHost);

// The same probe on the port of the configuration's first inbound; "no
// inbounds configured" when it has none.
Result<bool> HealthCheck(const Context& ctx, const model::EngineConfig& config, const std::string& echoHost);

}  // namespace velmora::vpnmanager
