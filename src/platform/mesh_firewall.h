#pragma once
// The filter on the mesh node's adapter. Every mesh participant can send to
// this host's mesh address, so inbound traffic on the adapter is limited to
// answers to this host's own connections, plus new connections from the
// backend's nodes. The service owns the filter: it is put in place before the
// node starts, taken away with the node, and a filter left by a killed
// service is taken away at the next start.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/net_types.h"

namespace velmora::platform {

class MeshFirewall {
public:
  virtual ~MeshFirewall() = default;
  // Puts the filter on adapter `interfaceName` (which need not exist yet),
  // replacing any earlier one of ours. `admitted`: IPv6 prefixes whose
  // hosts may open connections to this one.
  virtual Result<void> install(const std::string& interfaceName, const std::vector<IPPrefix>& admitted) = 0;
  // Takes the filter away; none in place is no error.
  virtual Result<void> remove() = 0;
};

// The binding of the operating system this was built for.
std::shared_ptr<MeshFirewall> makeNativeMeshFirewall();

}  // namespace velmora::platform
