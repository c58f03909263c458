#pragma once
// The adapter GUID of a tunnel: a hash of what identifies the tunnel (name,
// interface key, peers' keys and allowed networks), so the same configuration
// always gets the same adapter and its Windows network profile.
#include "platform/net_types.h"
#include "vpnmanager/awg/config.h"

namespace velmora::awg {

platform::AdapterGUID deterministicGUID(const Config& conf);

}  // namespace velmora::awg
