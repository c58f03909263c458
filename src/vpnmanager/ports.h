#pragma once
// Free local TCP ports for the engine's SOCKS inbound.
#include <vector>

#include "base/error.h"

namespace velmora::vpnmanager {

// The first `count` ports from start to end (inclusive) that could be
// listened on at 127.0.0.1. Probed, not reserved: another program may take
// one before the caller binds it.
Result<std::vector<int>> GetFindFreePorts(int start, int end, int count);

}  // namespace velmora::vpnmanager
