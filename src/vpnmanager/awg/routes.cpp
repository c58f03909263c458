/*
 * Finds the physical default gateway through IpHelper and adds or deletes exclude routes through
 * it, keeping each created row so that deletion passes back the same row. The AmneziaWG tunnel
 * keeps the handle that installExcludeRoutes returns in its own state. The SOCKS path instead
 * publishes its rows into socksRows_, where socksPending_ counts installations still running and
 * socksMu_ guards the vector. RemoveWGRoutes is the shared stop path: it flushes that registry
 * only when given a list, then deletes the server's host route.
 */
#include "vpnmanager/awg/routes.h"

#include <set>

#include "base/format.h"
#include "base/log.h"

namespace velmora::awg {

using platform::kAfInet;
using platform::kAfInet6;

Routes::Routes(std::shared_ptr<platform::IpHelper> net) : net_(std::move(net)) {}

// Only rows of the requested family with prefix length 0 count, and the strict comparison keeps
// the earlier of two equal metrics. A default route without a usable next hop is refused, because
// exclude routes built from it need a gateway address to point at.
Result<std::pair<IPAddress, Luid>> Routes::getDefaultGatewayAndLuid(std::uint16_t family) {
  std::vector<RouteRow> table;
  auto st = net_->GetIpForwardTable2(family, table);
  if (!st.ok()) return fail(errorf("GetIpForwardTable2 failed: code=%d err=%v", st.code, st.text));
  if (table.empty()) return fail(errorf("no routes in forwarding table for family %d", family));
  const RouteRow* best = nullptr;
  for (const auto& row : table) {
    if (row.DestinationPrefix.addr.family != family || row.DestinationPrefix.bits != 0) continue;
    if (!best || row.Metric < best->Metric) best = &row;
  }
  if (!best) return fail(errorf("no default route found for family %d", family));
  if (!best->NextHop.valid() || best->NextHop.isUnspecified()) {
    return fail(errorf("default route has unspecified next hop (family %d)", family));
  }
  return std::pair{best->NextHop, best->InterfaceLuid};
}

Result<std::string> Routes::getDefaultGateway(std::uint16_t family) {
  auto gw = getDefaultGatewayAndLuid(family);
  if (!gw) return fail(gw.error());
  return gw->first.str();
}

Result<std::string> Routes::GetDefaultGatewayIPv4() {
  return getDefaultGateway(kAfInet);
}

// Fills the row in a fixed order: defaults first, then interface, prefix length and family, then
// the addresses once they convert to the family's form. On an early error the row is returned
// without being created, so callers must check err before keeping it.
Routes::AddResult Routes::addExcludeRouteViaAPI(std::uint16_t family, const IPPrefix& network,
                                                const IPAddress& nextHop, Luid luid, std::uint32_t metric) {
  AddResult r;
  RouteRow& row = r.row;
  // Gives every field that is not set below its default value before the following lines overwrite
  // their own fields.
  net_->InitializeIpForwardEntry(row);
  row.InterfaceLuid = luid;
  row.DestinationPrefix.addr.family = family;
  row.DestinationPrefix.bits = network.bits;
  row.NextHop.family = family;
  if (family == kAfInet) {
    auto dest = network.addr.to4();
    if (!dest) {
      r.err = errorf("invalid IPv4 dest: %v", network.str());
      return r;
    }
    auto hop = nextHop.to4();
    if (!hop) {
      r.err = errorf("invalid IPv4 next hop: %v", nextHop.str());
      return r;
    }
    row.DestinationPrefix.addr = *dest;
    row.NextHop = *hop;
  } else {
    if (!network.addr.valid()) {
      r.err = errorf("invalid IPv6 dest: %v", network.str());
      return r;
    }
    row.DestinationPrefix.addr = network.addr.to16();
    // A next hop of another length leaves the row's next hop all zero.
    row.NextHop = nextHop.valid() ? nextHop.to16() : IPAddress::unspecified(kAfInet6);
  }
  row.Metric = metric;
  row.Protocol = platform::kProtoNetMgmt;
  auto st = net_->CreateIpForwardEntry2(row);
  // A route that is already present counts as installed, so repeating an exclusion yields no error
  // and its row is still returned for the handle.
  if (!st.ok() && st.code != platform::kErrorObjectAlreadyExists) {
    r.err = errorf("CreateIpForwardEntry2 failed: code=%d err=%v", st.code, st.text);
  }
  return r;
}

Result<void> Routes::deleteExcludeRouteViaAPI(const RouteRow& row) {
  auto st = net_->DeleteIpForwardEntry2(row);
  if (!st.ok()) return fail(errorf("DeleteIpForwardEntry2 failed: code=%d err=%v", st.code, st.text));
  return {};
}

ExcludeRoutesHandle Routes::installExcludeRoutes(const Context& ctx, const std::vector<std::string>& list4,
                                                 const std::vector<std::string>& list6) {
  logging::infof("installExcludeRoutes: starting with %d IPv4 and %d IPv6 exclusions", list4.size(),
                 list6.size());
  ExcludeRoutesHandle rows;
  if (list4.empty() && list6.empty()) return rows;
  rows.reserve(list4.size() + list6.size());
  for (const auto& [family, list] : {std::pair{kAfInet, &list4}, std::pair{kAfInet6, &list6}}) {
    if (list->empty()) continue;
    auto gw = getDefaultGatewayAndLuid(family);
    if (!gw) {
      logging::errorf("Failed to discover default gateway (family=%d): %v", family, gw.error());
      continue;
    }
    logging::debugf("installExcludeRoutes: family=%d gateway=%s luid=%d", family, gw->first.str(),
                    gw->second);
    std::set<std::string> seen;
    for (const auto& entry : *list) {
      // Checked before each entry. A cancelled ctx ends this family's loop, and the next family's
      // loop ends at its first entry, keeping the routes already added.
      if (auto err = ctx.err()) {
        logging::warningf("installExcludeRoutes: aborting (family=%d): %v", family, *err);
        break;
      }
      if (!seen.insert(entry).second) continue;
      auto net = IPPrefix::parse(entry);
      if (!net) {
        logging::errorf("installExcludeRoutes: invalid CIDR %q: %v", entry,
                        Error("invalid CIDR address: " + entry));
        continue;
      }
      auto added = addExcludeRouteViaAPI(family, net->masked(), gw->first, gw->second, kExcludeRouteMetric);
      if (added.err) {
        logging::errorf("installExcludeRoutes: add %s failed: %v", entry, *added.err);
        continue;
      }
      rows.push_back(added.row);
    }
  }
  logging::infof("installExcludeRoutes: installed %d routes", rows.size());
  return rows;
}

// Every row is tried even after a failure, which is only logged, so a route that has already
// vanished does not keep the others in place.
void Routes::removeExcludeRoutes(const ExcludeRoutesHandle& rows) {
  if (rows.empty()) return;
  logging::infof("removeExcludeRoutes: deleting %d routes", rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto r = deleteExcludeRouteViaAPI(rows[i]); !r) {
      logging::debugf("DeleteIpForwardEntry2 (row %d) failed: %v", i, r.error());
    }
  }
}

// Must come before the task is started, so that a flush running before the task publishes still
// waits for it.
void Routes::BeginSocksExcludesInstall() {
  socksPending_.add(1);
}

void Routes::InstallExcludeRoutes(const Context& ctx, const std::vector<std::string>& ex4,
                                  const std::vector<std::string>& ex6) {
  PublishSocksExcludes(installExcludeRoutes(ctx, ex4, ex6));
}

// Rows are appended rather than replaced, so several installations may publish. done comes after
// the append, so a waiting flush sees these rows.
void Routes::PublishSocksExcludes(ExcludeRoutesHandle rows) {
  {
    std::lock_guard lk(socksMu_);
    socksRows_.insert(socksRows_.end(), rows.begin(), rows.end());
  }
  socksPending_.done();
}

// Waits for every begun installation, empties the registry under the lock and deletes the rows
// outside it. Rows published after the swap wait for the next flush.
void Routes::flushSocksExcludes() {
  socksPending_.wait();
  ExcludeRoutesHandle rows;
  {
    std::lock_guard lk(socksMu_);
    rows.swap(socksRows_);
  }
  removeExcludeRoutes(rows);
}

Result<void> Routes::RemoveWGRoutes(const std::string& serverIP, const std::vector<std::string>& list4,
                                    const std::vector<std::string>& list6) {
  // Only whether a list is non-empty matters, and its entries are never read. The tunnel's own
  // teardown passes empty lists, so it never touches the SOCKS registry.
  if (!list4.empty() || !list6.empty()) flushSocksExcludes();
  if (serverIP.empty()) return {};
  // The command text only goes to the log; the route itself is deleted through RouteDelete.
  const std::string command = "route delete " + serverIP;
  logging::info("Executing command:", command);
  if (auto r = net_->RouteDelete(serverIP); !r) {
    logging::error("Failed to execute command:", command, r.error());
    return r;
  }
  return {};
}

}  // namespace velmora::awg
