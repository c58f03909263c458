#pragma once
// One link's DNS servers and domains handed to systemd-resolved over D-Bus.
// Spoken directly, not through a helper program, so nothing the tunnel's
// configuration holds can become a command-line option of a root process.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/net_types.h"

struct sd_bus;

namespace velmora::platform::linuxos {

class ResolvedBus {
public:
  // `address` empty: the system bus (where systemd-resolved is); a D-Bus
  // address ("unix:path=…") otherwise.
  static Result<ResolvedBus> open(const std::string& address = {});

  // The link's servers, in order; an empty list clears them.
  Result<void> setLinkDNS(int ifindex, const std::vector<IPAddress>& servers);
  // (domain, routing only) pairs; "." as a routing domain sends every name.
  Result<void> setLinkDomains(int ifindex, const std::vector<std::pair<std::string, bool>>& domains);
  Result<void> setLinkDefaultRoute(int ifindex, bool enabled);
  // Forgets everything set on the link.
  Result<void> revertLink(int ifindex);

private:
  struct Close {
    void operator()(sd_bus* bus) const;
  };
  explicit ResolvedBus(sd_bus* bus) : bus_(bus) {}
  std::unique_ptr<sd_bus, Close> bus_;
};

}  // namespace velmora::platform::linuxos
