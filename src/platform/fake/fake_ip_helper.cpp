/*
 * Simulates a machine's IP configuration in memory for tests: interfaces keyed by LUID with
 * per-family IP rows, addresses and DNS, one route table in insertion order, and one socket
 * binding per family, all guarded by mu_. Most IpHelper calls first consume a failure queued by
 * failNext, and the mutating ones journal what they did. Notifications reach registrations only
 * when a test fires them, and dump() renders the state as sorted text for comparison.
 */
#include "platform/fake/fake_ip_helper.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/format.h"

namespace velmora::platform::fake {

namespace {

const char* fam(std::uint16_t family) {
  return family == kAfInet ? "v4" : family == kAfInet6 ? "v6" : "any";
}

std::string routeText(const RouteRow& r) {
  return sformat("%s via %s luid=%d metric=%d proto=%d", r.DestinationPrefix.str(), r.NextHop.str(),
                 r.InterfaceLuid, r.Metric, r.Protocol);
}

// Route identity here is LUID, destination prefix and next hop; metric and protocol are ignored,
// so routes differing only in metric count as the same on create and delete.
bool sameRoute(const RouteRow& a, const RouteRow& b) {
  return a.InterfaceLuid == b.InterfaceLuid && a.DestinationPrefix == b.DestinationPrefix &&
         a.NextHop == b.NextHop;
}

// kAfUnspec as the wanted family matches every family.
bool matches(std::uint16_t want, std::uint16_t family) {
  return want == kAfUnspec || want == family;
}

}  // namespace

// One subscription. running holds the id of each thread currently inside its callback, as a
// multiset so a thread firing nested notifications is counted once per call.
struct FakeNetwork::Registration {
  std::uint16_t family = kAfUnspec;
  InterfaceChangeCallback onInterface;
  RouteChangeCallback onRoute;
  bool active = true;
  std::multiset<std::thread::id> running;
};

class FakeNetwork::RegistrationHandle final : public ChangeRegistration {
public:
  RegistrationHandle(std::weak_ptr<FakeNetwork> net, std::shared_ptr<Registration> r)
      : net_(std::move(net)), r_(std::move(r)) {}
  // Unregisters under mu_, then waits until only the destroying thread, if any, is inside the
  // callback, so a callback may drop its own handle without deadlocking. A fire that collected
  // this registration before the erase still calls it; the wait covers that call. If the network
  // is gone, there is nothing to do.
  ~RegistrationHandle() override {
    auto net = net_.lock();
    if (!net) return;
    std::unique_lock lk(net->mu_);
    r_->active = false;
    std::erase(net->registrations_, r_);
    const auto self = std::this_thread::get_id();
    // Example: thread A is in the callback while B destroys the handle; running = {A}, count(B) =
    // 0, so B waits until A's fire erases A and notifies.
    net->cv_.wait(lk, [&] { return r_->running.empty() || (r_->running.size() == r_->running.count(self)); });
  }

private:
  std::weak_ptr<FakeNetwork> net_;
  std::shared_ptr<Registration> r_;
};

// --- Machine set-up and inspection.

Luid FakeNetwork::addInterface(const std::string& name, std::uint32_t mtu, bool operUp,
                               std::uint32_t interfaceMetric) {
  std::lock_guard lk(mu_);
  Interface i;
  i.name = name;
  // Indexes count up from 1 and are not reused after removeInterface.
  i.index = nextIndex_++;
  i.mtu = mtu;
  i.operUp = operUp;
  // LUIDs differ from indexes, as on Windows, so a mix-up shows.
  const Luid luid = 0x1000 + i.index;
  for (auto f : {kAfInet, kAfInet6}) {
    IpInterfaceRow row;
    row.Family = f;
    row.InterfaceLuid = luid;
    row.InterfaceIndex = i.index;
    row.Metric = interfaceMetric;
    row.NlMtu = mtu;
    row.Connected = operUp;
    i.ip[f] = row;
  }
  interfaces_[luid] = std::move(i);
  return luid;
}

void FakeNetwork::setOperUp(Luid luid, bool up) {
  std::lock_guard lk(mu_);
  // Only the interface flag changes; the per-family rows keep the Connected value given at
  // creation. Unknown LUIDs are ignored.
  if (auto* i = find(luid)) i->operUp = up;
}

void FakeNetwork::setMtu(Luid luid, std::uint32_t mtu) {
  std::lock_guard lk(mu_);
  // Changes only the MTU GetIfEntry2 reports; the per-family NlMtu stays as it was.
  if (auto* i = find(luid)) i->mtu = mtu;
}

void FakeNetwork::addRoute(const std::string& destination, const std::string& nextHop, Luid luid,
                           std::uint32_t metric, std::uint32_t protocol) {
  std::lock_guard lk(mu_);
  RouteRow r;
  r.DestinationPrefix = *IPPrefix::parse(destination);
  r.NextHop = *IPAddress::parse(nextHop);
  r.InterfaceLuid = luid;
  // A route on an unknown LUID is still stored, with its index not set; GetBestInterface skips it
  // because it finds no interface.
  if (auto* i = find(luid)) r.InterfaceIndex = i->index;
  r.Metric = metric;
  r.Protocol = protocol;
  // Not journalled, like addInterface and addAddress, so a test's set-up stays out of the journal.
  routes_.push_back(r);
}

void FakeNetwork::addAddress(Luid luid, const std::string& cidr) {
  std::lock_guard lk(mu_);
  if (auto* i = find(luid)) i->addresses.push_back(*IPPrefix::parse(cidr));
}

std::uint32_t FakeNetwork::indexOf(Luid luid) const {
  std::lock_guard lk(mu_);
  const auto* i = find(luid);
  return i ? i->index : 0;
}

// Codes queue per call name and injected() takes one per call, oldest first; a count of 0 or less
// queues nothing.
void FakeNetwork::failNext(const std::string& call, std::uint32_t code, int count) {
  std::lock_guard lk(mu_);
  for (int n = 0; n < count; ++n) failures_[call].push_back(code);
}

int FakeNetwork::callCount(const std::string& call) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// Targets are picked and marked running under mu_, then called without it so a callback may call
// into the fake; after each callback the mark is removed and destructors waiting in
// ~RegistrationHandle are woken.
void FakeNetwork::fireInterfaceChange(std::uint16_t family, Luid luid, NotificationType type) {
  std::vector<std::shared_ptr<Registration>> targets;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lk(mu_);
    for (auto& r : registrations_) {
      if (r->onInterface && r->active && matches(r->family, family)) {
        r->running.insert(self);
        targets.push_back(r);
      }
    }
  }
  for (auto& r : targets) {
    r->onInterface(family, luid, type);
    std::lock_guard lk(mu_);
    // find then erase removes one occurrence, leaving nested calls from this thread still counted.
    r->running.erase(r->running.find(self));
    cv_.notify_all();
  }
}

void FakeNetwork::fireRouteChange(const RouteRow& row, NotificationType type) {
  std::vector<std::shared_ptr<Registration>> targets;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lk(mu_);
    for (auto& r : registrations_) {
      if (r->onRoute && r->active && matches(r->family, row.DestinationPrefix.addr.family)) {
        r->running.insert(self);
        targets.push_back(r);
      }
    }
  }
  for (auto& r : targets) {
    r->onRoute(row, type);
    std::lock_guard lk(mu_);
    r->running.erase(r->running.find(self));
    cv_.notify_all();
  }
}

std::size_t FakeNetwork::liveRegistrations() const {
  std::lock_guard lk(mu_);
  return registrations_.size();
}

// Sorting makes the text independent of map and insertion order, so route order shows in table()
// and the journal but not here.
std::string FakeNetwork::dump() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  for (const auto& [luid, i] : interfaces_) {
    lines.push_back(
        sformat("interface luid=%d index=%d name=%s up=%v mtu=%d", luid, i.index, i.name, i.operUp, i.mtu));
    if (i.forcedMtu) lines.push_back(sformat("interface luid=%d forced-mtu=%d", luid, *i.forcedMtu));
    for (const auto& [f, row] : i.ip) {
      lines.push_back(
          sformat("ipinterface luid=%d %s auto-metric=%v metric=%d mtu=%d router-discovery=%d dad=%d", luid,
                  fam(f), row.UseAutomaticMetric, row.Metric, row.NlMtu,
                  static_cast<int>(row.RouterDiscoveryBehavior), row.DadTransmits));
    }
    for (const auto& a : i.addresses) lines.push_back(sformat("address luid=%d %s", luid, a.str()));
    for (const auto& [f, d] : i.dns) {
      std::string servers, domains;
      // Joined with commas; an empty list prints as nothing after the '='.
      for (const auto& s : d.first) servers += (servers.empty() ? "" : ",") + s.str();
      for (const auto& s : d.second) domains += (domains.empty() ? "" : ",") + s;
      lines.push_back(sformat("dns luid=%d %s servers=%s search=%s", luid, fam(f), servers, domains));
    }
  }
  for (const auto& r : routes_) lines.push_back("route " + routeText(r));
  for (const auto& [f, b] : bindings_) {
    lines.push_back(sformat("socket-binding %s index=%d blackhole=%v", fam(f), b.first, b.second));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> FakeNetwork::journal() const {
  std::lock_guard lk(mu_);
  return journal_;
}

void FakeNetwork::note(const std::string& entry) {
  std::lock_guard lk(mu_);
  journalLocked(entry);
}

std::vector<RouteRow> FakeNetwork::table() const {
  std::lock_guard lk(mu_);
  return routes_;
}

std::optional<IpInterfaceRow> FakeNetwork::ipInterface(Luid luid, std::uint16_t family) const {
  std::lock_guard lk(mu_);
  const auto* i = find(luid);
  if (!i || !i->ip.count(family)) return std::nullopt;
  return i->ip.at(family);
}

std::optional<std::uint32_t> FakeNetwork::forcedMtu(Luid luid) const {
  std::lock_guard lk(mu_);
  const auto* i = find(luid);
  return i ? i->forcedMtu : std::nullopt;
}

// Routes on the LUID go with the interface. Notifications fire once per family after the lock is
// released, since firing takes mu_ itself and a callback may call back in.
void FakeNetwork::removeInterface(Luid luid) {
  {
    std::lock_guard lk(mu_);
    auto it = interfaces_.find(luid);
    if (it == interfaces_.end()) return;
    journalLocked("remove interface " + it->second.name);
    interfaces_.erase(it);
    std::erase_if(routes_, [&](const RouteRow& r) { return r.InterfaceLuid == luid; });
  }
  for (auto f : {kAfInet, kAfInet6}) fireInterfaceChange(f, luid, NotificationType::DeleteInstance);
}

// The journal line is written even for an unknown LUID.
void FakeNetwork::forceMtu(Luid luid, std::uint32_t mtu) {
  std::lock_guard lk(mu_);
  if (auto* i = find(luid)) i->forcedMtu = mtu;
  journalLocked(sformat("ForceMTU %d", mtu));
}

// One binding per family; a later call replaces it.
void FakeNetwork::setBinding(std::uint16_t family, std::uint32_t index, bool blackhole) {
  std::lock_guard lk(mu_);
  bindings_[family] = {index, blackhole};
  journalLocked(sformat("BindSocketToInterface %s index=%d blackhole=%v", fam(family), index, blackhole));
}

void FakeNetwork::clearBindings() {
  std::lock_guard lk(mu_);
  bindings_.clear();
}

bool FakeNetwork::hasInterfaceNamed(const std::string& name) const {
  std::lock_guard lk(mu_);
  return std::any_of(interfaces_.begin(), interfaces_.end(),
                     [&](const auto& kv) { return kv.second.name == name; });
}

std::optional<Luid> FakeNetwork::luidNamed(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& [luid, i] : interfaces_) {
    if (i.name == name) return luid;
  }
  return std::nullopt;
}

// --- Internals.

std::optional<NetStatus> FakeNetwork::injected(const std::string& call) {
  // Each call is counted before failures are checked, so failed calls show in callCount too.
  // Example: failNext("SetDNS", kErrorNotFound, 2) makes the next two SetDNS calls fail and the
  // third run normally.
  ++calls_[call];
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  NetStatus st{it->second.front(), sformat("injected failure of %s", call)};
  it->second.pop_front();
  return st;
}

NetStatus FakeNetwork::notFound() const {
  return {kErrorNotFound, "Element not found."};
}

FakeNetwork::Interface* FakeNetwork::find(Luid luid) {
  auto it = interfaces_.find(luid);
  return it == interfaces_.end() ? nullptr : &it->second;
}

const FakeNetwork::Interface* FakeNetwork::find(Luid luid) const {
  auto it = interfaces_.find(luid);
  return it == interfaces_.end() ? nullptr : &it->second;
}

// Caller holds mu_ and the hook runs under it, so a hook that called back into the fake would lock
// mu_ again on the same thread.
void FakeNetwork::journalLocked(const std::string& entry) {
  journal_.push_back(entry);
  if (journalHook_) journalHook_(entry);
}

void FakeNetwork::onJournal(std::function<void(const std::string& entry)> hook) {
  std::lock_guard lk(mu_);
  journalHook_ = std::move(hook);
}

Result<std::unique_ptr<ChangeRegistration>> FakeNetwork::addRegistration(const std::string& call,
                                                                         std::shared_ptr<Registration> r) {
  // An injected failure returns before anything is stored. The handle keeps only a weak reference,
  // so it can outlive the network.
  std::lock_guard lk(mu_);
  if (auto f = injected(call)) return fail(f->text);
  registrations_.push_back(r);
  return std::unique_ptr<ChangeRegistration>(
      std::make_unique<RegistrationHandle>(weak_from_this(), std::move(r)));
}

// --- IpHelper.

NetStatus FakeNetwork::GetIpForwardTable2(std::uint16_t family, std::vector<RouteRow>& table) {
  // On an injected failure the caller's table is left untouched; on success it is cleared and
  // refilled.
  std::lock_guard lk(mu_);
  if (auto f = injected("GetIpForwardTable2")) return *f;
  table.clear();
  for (const auto& r : routes_) {
    if (matches(family, r.DestinationPrefix.addr.family)) table.push_back(r);
  }
  return {};
}

NetStatus FakeNetwork::CreateIpForwardEntry2(const RouteRow& row) {
  std::lock_guard lk(mu_);
  if (auto f = injected("CreateIpForwardEntry2")) return *f;
  auto* i = find(row.InterfaceLuid);
  if (!i) return notFound();
  // Rejects an invalid destination, a next hop of another family, or a prefix longer than the
  // address: an IPv4 /33 exceeds 4 bytes * 8 = 32.
  if (!row.DestinationPrefix.addr.valid() || row.DestinationPrefix.addr.family != row.NextHop.family ||
      row.DestinationPrefix.bits > row.DestinationPrefix.addr.size() * 8) {
    return {kErrorInvalidParameter, "The parameter is incorrect."};
  }
  // A second route to the same prefix via the same hop on the same LUID fails with already-exists,
  // whatever its metric.
  for (const auto& r : routes_) {
    if (sameRoute(r, row)) return {kErrorObjectAlreadyExists, "The object already exists."};
  }
  RouteRow stored = row;
  stored.InterfaceIndex = i->index;
  routes_.push_back(stored);
  journalLocked("CreateIpForwardEntry2 " + routeText(stored));
  return {};
}

NetStatus FakeNetwork::DeleteIpForwardEntry2(const RouteRow& row) {
  std::lock_guard lk(mu_);
  if (auto f = injected("DeleteIpForwardEntry2")) return *f;
  // Only the first match is removed.
  auto it =
      std::find_if(routes_.begin(), routes_.end(), [&](const RouteRow& r) { return sameRoute(r, row); });
  if (it == routes_.end()) return notFound();
  journalLocked("DeleteIpForwardEntry2 " + routeText(*it));
  routes_.erase(it);
  return {};
}

NetStatus FakeNetwork::GetBestInterface(const IPAddress& destination, std::uint32_t& index) {
  std::lock_guard lk(mu_);
  if (auto f = injected("GetBestInterface")) return *f;
  const RouteRow* best = nullptr;
  std::uint64_t bestScore = 0;
  for (const auto& r : routes_) {
    if (r.DestinationPrefix.addr.family != destination.family) continue;
    // Masks the destination to the route's length and compares it with the route's masked prefix;
    // a /0 matches any address of the family.
    if (IPPrefix{destination, r.DestinationPrefix.bits}.masked() != r.DestinationPrefix.masked()) continue;
    const auto* i = find(r.InterfaceLuid);
    if (!i || !i->operUp) continue;
    // Summed in 64 bits so two 32-bit metrics cannot overflow.
    const std::uint64_t score = std::uint64_t{r.Metric} + i->ip.at(destination.family).Metric;
    if (!best || r.DestinationPrefix.bits > best->DestinationPrefix.bits ||
        (r.DestinationPrefix.bits == best->DestinationPrefix.bits && score < bestScore)) {
      best = &r;
      bestScore = score;
    }
  }
  if (!best) return {1232, "The network location cannot be reached."};  // ERROR_HOST_UNREACHABLE
  // The index stored on the route is reported, which CreateIpForwardEntry2 and SetRoutes take from
  // the interface.
  index = best->InterfaceIndex;
  return {};
}

NetStatus FakeNetwork::GetIfEntry2(InterfaceRow& row) {
  std::lock_guard lk(mu_);
  if (auto f = injected("GetIfEntry2")) return *f;
  // A nonzero LUID selects by LUID only; a zero LUID selects by index, and the row comes back with
  // both filled in.
  for (const auto& [luid, i] : interfaces_) {
    if ((row.InterfaceLuid != 0 && luid == row.InterfaceLuid) ||
        (row.InterfaceLuid == 0 && i.index == row.InterfaceIndex)) {
      row.InterfaceLuid = luid;
      row.InterfaceIndex = i.index;
      row.Alias = i.name;
      row.Mtu = i.mtu;
      row.OperUp = i.operUp;
      return {};
    }
  }
  return notFound();
}

NetStatus FakeNetwork::GetIpInterfaceEntry(IpInterfaceRow& row) {
  std::lock_guard lk(mu_);
  if (auto f = injected("GetIpInterfaceEntry")) return *f;
  const auto* i = find(row.InterfaceLuid);
  if (!i || !i->ip.count(row.Family)) return notFound();
  row = i->ip.at(row.Family);
  return {};
}

NetStatus FakeNetwork::SetIpInterfaceEntry(const IpInterfaceRow& row) {
  std::lock_guard lk(mu_);
  if (auto f = injected("SetIpInterfaceEntry")) return *f;
  auto* i = find(row.InterfaceLuid);
  if (!i || !i->ip.count(row.Family)) return notFound();
  // The caller's whole row is stored, including its own LUID and index fields.
  i->ip[row.Family] = row;
  journalLocked(sformat("SetIpInterfaceEntry %s auto-metric=%v metric=%d mtu=%d", fam(row.Family),
                        row.UseAutomaticMetric, row.Metric, row.NlMtu));
  return {};
}

Result<std::vector<AdapterAddresses>> FakeNetwork::GetAdaptersAddresses(std::uint16_t family) {
  std::lock_guard lk(mu_);
  if (auto f = injected("GetAdaptersAddresses")) return fail(f->text);
  std::vector<AdapterAddresses> out;
  // Every interface is listed, up or down, with only its addresses of the requested family.
  for (const auto& [luid, i] : interfaces_) {
    AdapterAddresses a{luid, i.index, i.name, i.operUp, {}};
    for (const auto& p : i.addresses) {
      if (matches(family, p.addr.family)) a.unicast.push_back(p);
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::unique_ptr<ChangeRegistration>> FakeNetwork::NotifyIpInterfaceChange(std::uint16_t family,
                                                                                 InterfaceChangeCallback cb) {
  auto r = std::make_shared<Registration>();
  r->family = family;
  r->onInterface = std::move(cb);
  return addRegistration("NotifyIpInterfaceChange", std::move(r));
}

Result<std::unique_ptr<ChangeRegistration>> FakeNetwork::NotifyRouteChange2(std::uint16_t family,
                                                                            RouteChangeCallback cb) {
  auto r = std::make_shared<Registration>();
  r->family = family;
  r->onRoute = std::move(cb);
  return addRegistration("NotifyRouteChange2", std::move(r));
}

NetStatus FakeNetwork::SetIPAddresses(Luid luid, std::uint16_t family,
                                      const std::vector<IPPrefix>& addresses) {
  std::lock_guard lk(mu_);
  if (auto f = injected("SetIPAddresses")) return *f;
  auto* target = find(luid);
  if (!target) return notFound();
  // An address held by another interface, whatever its prefix length, fails the call with
  // already-exists before anything changes.
  for (const auto& [other, i] : interfaces_) {
    if (other == luid) continue;
    for (const auto& held : i.addresses) {
      for (const auto& a : addresses) {
        if (held.addr == a.addr) return {kErrorObjectAlreadyExists, "The object already exists."};
      }
    }
  }
  // This family's existing addresses are removed, then the given list is appended unchanged.
  std::erase_if(target->addresses, [&](const IPPrefix& p) { return p.addr.family == family; });
  target->addresses.insert(target->addresses.end(), addresses.begin(), addresses.end());
  std::string list;
  for (const auto& a : addresses) list += " " + a.str();
  journalLocked(sformat("SetIPAddresses luid=%d %s%s", luid, fam(family), list));
  return {};
}

NetStatus FakeNetwork::FlushIPAddresses(Luid luid, std::uint16_t family) {
  std::lock_guard lk(mu_);
  auto* i = find(luid);
  if (!i) return notFound();
  // No failure can be injected; kAfUnspec clears addresses of every family.
  std::erase_if(i->addresses, [&](const IPPrefix& p) { return matches(family, p.addr.family); });
  journalLocked(sformat("FlushIPAddresses luid=%d %s", luid, fam(family)));
  return {};
}

NetStatus FakeNetwork::DeleteIPAddress(Luid luid, const IPPrefix& address) {
  std::lock_guard lk(mu_);
  auto* i = find(luid);
  if (!i) return notFound();
  auto before = i->addresses.size();
  std::erase(i->addresses, address);
  if (before == i->addresses.size()) return notFound();
  journalLocked(sformat("DeleteIPAddress luid=%d %s", luid, address.str()));
  return {};
}

NetStatus FakeNetwork::SetRoutes(Luid luid, std::uint16_t family, const std::vector<RouteData>& routes) {
  std::lock_guard lk(mu_);
  if (auto f = injected("SetRoutes")) return *f;
  auto* i = find(luid);
  if (!i) return notFound();
  // Replaces every route of this LUID and family, whatever its protocol, including routes a test
  // added with addRoute.
  std::erase_if(routes_, [&](const RouteRow& r) {
    return r.InterfaceLuid == luid && r.DestinationPrefix.addr.family == family;
  });
  std::string list;
  for (const auto& d : routes) {
    RouteRow r;
    InitializeIpForwardEntry(r);
    r.InterfaceLuid = luid;
    r.InterfaceIndex = i->index;
    r.DestinationPrefix = d.destination;
    r.NextHop = d.nextHop;
    r.Metric = d.metric;
    // Marks the route as the service's own, which RouteDelete requires before removing it.
    r.Protocol = kProtoNetMgmt;
    routes_.push_back(r);
    list += " " + d.destination.str();
  }
  journalLocked(sformat("SetRoutes luid=%d %s%s", luid, fam(family), list));
  return {};
}

NetStatus FakeNetwork::FlushRoutes(Luid luid, std::uint16_t family) {
  std::lock_guard lk(mu_);
  // No injected failure here; kAfUnspec removes routes of both families.
  if (!find(luid)) return notFound();
  std::erase_if(routes_, [&](const RouteRow& r) {
    return r.InterfaceLuid == luid && matches(family, r.DestinationPrefix.addr.family);
  });
  journalLocked(sformat("FlushRoutes luid=%d %s", luid, fam(family)));
  return {};
}

NetStatus FakeNetwork::SetDNS(Luid luid, std::uint16_t family, const std::vector<IPAddress>& servers,
                              const std::vector<std::string>& domains) {
  std::lock_guard lk(mu_);
  if (auto f = injected("SetDNS")) return *f;
  auto* i = find(luid);
  if (!i) return notFound();
  std::vector<IPAddress> mine;
  // Servers of other families are dropped; when neither servers nor domains remain, the family's
  // entry is erased rather than stored empty.
  for (const auto& s : servers) {
    if (s.family == family) mine.push_back(s);
  }
  if (mine.empty() && domains.empty()) {
    i->dns.erase(family);
  } else {
    i->dns[family] = {mine, domains};
  }
  journalLocked(sformat("SetDNS luid=%d %s", luid, fam(family)));
  return {};
}

NetStatus FakeNetwork::FlushDNS(Luid luid, std::uint16_t family) {
  std::lock_guard lk(mu_);
  auto* i = find(luid);
  if (!i) return notFound();
  i->dns.erase(family);
  journalLocked(sformat("FlushDNS luid=%d %s", luid, fam(family)));
  return {};
}

Result<void> FakeNetwork::RouteDelete(const std::string& destination) {
  std::lock_guard lk(mu_);
  // Journalled before the failure and parse checks, so a failed or malformed request still
  // appears.
  journalLocked("route delete " + destination);
  if (auto f = injected("RouteDelete")) return fail(f->text);
  auto host = IPAddress::parse(destination);
  if (!host) return fail("route delete: bad destination " + destination);
  std::erase_if(routes_, [&](const RouteRow& r) {
    return r.Protocol == kProtoNetMgmt && r.Metric == kHostRouteMetric && r.DestinationPrefix.addr == *host &&
           r.DestinationPrefix.bits == host->size() * 8;
  });
  return {};
}

}  // namespace velmora::platform::fake
