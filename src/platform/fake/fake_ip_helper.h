#pragma once
// The fake machine's networking, with Windows semantics: interfaces with
// LUIDs distinct from their indexes, one forwarding table in insertion order,
// result codes (5010 "already exists", 1168 "not found"), notifications
// delivered when a test fires them. The whole state prints as sorted text;
// every change is journalled in order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_helper.h"

namespace velmora::platform::fake {

class FakeNetwork final : public IpHelper, public std::enable_shared_from_this<FakeNetwork> {
public:
  // --- The machine, as a test sets it up.
  // A new interface with IPv4 and IPv6 instances; returns its LUID.
  Luid addInterface(const std::string& name, std::uint32_t mtu = 1500, bool operUp = true,
                    std::uint32_t interfaceMetric = 25);
  void setOperUp(Luid luid, bool up);
  void setMtu(Luid luid, std::uint32_t mtu);
  // A route as the system would have it ("0.0.0.0/0" via "192.0.2.1"); by
  // default MIB_IPPROTO_LOCAL (2), the system's own, or another protocol
  // (kProtoNetMgmt: one of ours).
  void addRoute(const std::string& destination, const std::string& nextHop, Luid luid, std::uint32_t metric,
                std::uint32_t protocol = 2);
  void addAddress(Luid luid, const std::string& cidr);
  std::uint32_t indexOf(Luid luid) const;

  // The next `count` calls of `call` (an IpHelper function name) fail with `code`.
  void failNext(const std::string& call, std::uint32_t code, int count = 1);
  // How often `call` has been made (the calls that can be made to fail).
  int callCount(const std::string& call) const;

  // Delivered on the calling thread to every registration of the family.
  void fireInterfaceChange(std::uint16_t family, Luid luid, NotificationType type);
  void fireRouteChange(const RouteRow& row, NotificationType type);
  std::size_t liveRegistrations() const;

  // The whole state as sorted lines, and every change in order.
  std::string dump() const;
  std::vector<std::string> journal() const;
  void note(const std::string& entry);
  // Called with each journal entry as it is made, under the fake's lock: it
  // may not call the fake (a test cancels a context from here).
  void onJournal(std::function<void(const std::string& entry)> hook);
  std::vector<RouteRow> table() const;
  std::optional<IpInterfaceRow> ipInterface(Luid luid, std::uint16_t family) const;
  std::optional<std::uint32_t> forcedMtu(Luid luid) const;

  // --- IpHelper.
  NetStatus GetIpForwardTable2(std::uint16_t family, std::vector<RouteRow>& table) override;
  NetStatus CreateIpForwardEntry2(const RouteRow& row) override;
  NetStatus DeleteIpForwardEntry2(const RouteRow& row) override;
  NetStatus GetBestInterface(const IPAddress& destination, std::uint32_t& index) override;
  NetStatus GetIfEntry2(InterfaceRow& row) override;
  NetStatus GetIpInterfaceEntry(IpInterfaceRow& row) override;
  NetStatus SetIpInterfaceEntry(const IpInterfaceRow& row) override;
  Result<std::vector<AdapterAddresses>> GetAdaptersAddresses(std::uint16_t family) override;
  Result<std::unique_ptr<ChangeRegistration>> NotifyIpInterfaceChange(std::uint16_t family,
                                                                      InterfaceChangeCallback cb) override;
  Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange2(std::uint16_t family,
                                                                 RouteChangeCallback cb) override;
  NetStatus SetIPAddresses(Luid luid, std::uint16_t family, const std::vector<IPPrefix>& addresses) override;
  NetStatus FlushIPAddresses(Luid luid, std::uint16_t family) override;
  NetStatus DeleteIPAddress(Luid luid, const IPPrefix& address) override;
  NetStatus SetRoutes(Luid luid, std::uint16_t family, const std::vector<RouteData>& routes) override;
  NetStatus FlushRoutes(Luid luid, std::uint16_t family) override;
  NetStatus SetDNS(Luid luid, std::uint16_t family, const std::vector<IPAddress>& servers,
                   const std::vector<std::string>& domains) override;
  NetStatus FlushDNS(Luid luid, std::uint16_t family) override;
  Result<void> RouteDelete(const std::string& destination) override;

  // Used by the fake adapters and devices.
  void removeInterface(Luid luid);
  void forceMtu(Luid luid, std::uint32_t mtu);
  void setBinding(std::uint16_t family, std::uint32_t index, bool blackhole);
  void clearBindings();
  bool hasInterfaceNamed(const std::string& name) const;
  std::optional<Luid> luidNamed(const std::string& name) const;

private:
  struct Interface {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t mtu = 1500;
    bool operUp = true;
    std::optional<std::uint32_t> forcedMtu;
    std::map<std::uint16_t, IpInterfaceRow> ip;  // per family
    std::vector<IPPrefix> addresses;
    std::map<std::uint16_t, std::pair<std::vector<IPAddress>, std::vector<std::string>>> dns;
  };
  struct Registration;
  class RegistrationHandle;

  // Takes an injected failure of `call`, if any (mu_ held).
  std::optional<NetStatus> injected(const std::string& call);
  NetStatus notFound() const;
  Interface* find(Luid luid);
  const Interface* find(Luid luid) const;
  void journalLocked(const std::string& entry);
  Result<std::unique_ptr<ChangeRegistration>> addRegistration(const std::string& call,
                                                              std::shared_ptr<Registration> r);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Luid, Interface> interfaces_;
  std::vector<RouteRow> routes_;
  std::uint32_t nextIndex_ = 1;
  std::map<std::string, std::deque<std::uint32_t>> failures_;
  std::map<std::string, int> calls_;
  std::map<std::uint16_t, std::pair<std::uint32_t, bool>> bindings_;
  std::vector<std::string> journal_;
  std::function<void(const std::string&)> journalHook_;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace velmora::platform::fake
