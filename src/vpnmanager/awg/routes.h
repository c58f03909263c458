#pragma once
// Exclude routes: networks that bypass a tunnel through the physical default
// gateway, the registry of those installed for the SOCKS tunnel, and the
// clean-up both tunnel kinds run when they stop. One Routes object serves the
// whole service process (it owns the SOCKS registry).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "platform/ip_helper.h"

namespace velmora::awg {

using platform::IPAddress;
using platform::IPPrefix;
using platform::Luid;
using platform::RouteRow;

// The routes exactly as they were created; deletion uses the stored rows.
using ExcludeRoutesHandle = std::vector<RouteRow>;

inline constexpr std::uint32_t kExcludeRouteMetric = 5;

class Routes {
public:
  explicit Routes(std::shared_ptr<platform::IpHelper> net);

  // The default route with the smallest metric (first in table order on a
  // tie): its next hop and interface.
  Result<std::pair<IPAddress, Luid>> getDefaultGatewayAndLuid(std::uint16_t family);
  Result<std::string> getDefaultGateway(std::uint16_t family);
  Result<std::string> GetDefaultGatewayIPv4();

  struct AddResult {
    RouteRow row;  // as far as it was filled
    std::optional<Error> err;
  };
  AddResult addExcludeRouteViaAPI(std::uint16_t family, const IPPrefix& network, const IPAddress& nextHop,
                                  Luid luid, std::uint32_t metric);
  Result<void> deleteExcludeRouteViaAPI(const RouteRow& row);

  // Never fails as a whole: single failures are logged and skipped; a
  // cancelled ctx stops the current family, keeping what was installed.
  ExcludeRoutesHandle installExcludeRoutes(const Context& ctx,
                                           const std::vector<std::string>& excludeCidrListIPv4,
                                           const std::vector<std::string>& excludeCidrListIPv6);
  void removeExcludeRoutes(const ExcludeRoutesHandle& rows);

  // The SOCKS tunnel's registry: Begin before starting the installation task,
  // which runs InstallExcludeRoutes; the next RemoveWGRoutes with a list
  // waits for it and removes everything published.
  void BeginSocksExcludesInstall();
  void InstallExcludeRoutes(const Context& ctx, const std::vector<std::string>& ex4,
                            const std::vector<std::string>& ex6);
  void PublishSocksExcludes(ExcludeRoutesHandle rows);
  void flushSocksExcludes();

  // Deletes the host route of `serverIP` (when given) and, when either list
  // is non-empty, the SOCKS tunnel's published exclude routes.
  Result<void> RemoveWGRoutes(const std::string& serverIP,
                              const std::vector<std::string>& excludeCidrListIPv4,
                              const std::vector<std::string>& excludeCidrListIPv6);

private:
  std::shared_ptr<platform::IpHelper> net_;
  std::mutex socksMu_;
  WaitGroup socksPending_;
  ExcludeRoutesHandle socksRows_;
};

}  // namespace velmora::awg
