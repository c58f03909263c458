#pragma once
// The engine runs whatever configuration it is handed, with the service's
// reach, so the service does not hand it the caller's document. It builds
// the one SOCKS inbound itself (127.0.0.1 and the requested port) and takes
// from the caller only what a VPN connection needs: outbounds of the
// protocols we use ("vless", and the "freedom" and "blackhole" kinds) with
// their stream settings, routing rules and DNS servers. Everything else
// (further inbounds, file paths, socket options, the api, stats, policy,
// reverse and transport sections, unknown keys) refuses the configuration
// with an error naming the first such key.
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::vpnmanager {

// Ports below this one need privilege to bind, which the engine lacks.
inline constexpr int kFirstEnginePort = 1024;

// The configuration the engine receives for `sent` and the local SOCKS
// port `port`. Keys are matched as the engine reads them (ignoring case)
// and written in our spelling, so no second spelling of a refused key gets
// through.
Result<nlohmann::ordered_json> acceptEngineConfig(const nlohmann::ordered_json& sent, int port);

}  // namespace velmora::vpnmanager
