#pragma once
// In-memory networking with Windows semantics: interfaces with LUIDs distinct
// from their indexes, one forwarding table in insertion order, result codes
// (5010 "already exists", 1168 "not found"), notifications delivered when a
// test fires them (or, for adapters, when they come and go), and the tunnel's
// TUN adapters, devices, scripts and process hardening. The whole state
// prints as sorted text; every change is journalled in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ip_helper.h"
#include "platform/tunnel_device.h"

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

// Name lookups answered from a table.
class FakeResolver final : public NameResolver {
public:
  void set(const std::string& host, std::vector<IPAddress> addresses);
  Result<std::vector<IPAddress>> lookup(const std::string& host) override;

private:
  std::mutex mu_;
  std::map<std::string, std::vector<IPAddress>> table_;
};

// A packet adapter in memory: the test plays the system, putting packets
// into the adapter and taking what the process writes.
class FakePacketAdapter final : public PacketAdapter {
public:
  FakePacketAdapter(std::shared_ptr<FakeNetwork> net, Luid luid, std::string name, std::uint32_t mtu);
  ~FakePacketAdapter() override;
  Luid luid() const override { return luid_; }
  std::string name() const override { return name_; }
  std::uint32_t mtu() const override { return mtu_; }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t size) override;
  Result<void> write(const std::uint8_t* packet, std::size_t size) override;
  void close() override;

  // A packet the system routes into the adapter.
  void inject(std::vector<std::uint8_t> packet);
  // The next packet the process wrote, waiting at most `limit`.
  std::optional<std::vector<std::uint8_t>> written(std::chrono::milliseconds limit);
  bool closed() const;

private:
  std::shared_ptr<FakeNetwork> net_;
  const Luid luid_;
  const std::string name_;
  const std::uint32_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_, out_;
  bool closed_ = false;
};

class FakeTunDriver final : public TunDriver {
public:
  explicit FakeTunDriver(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<std::shared_ptr<TunAdapter>> createAdapter(const std::string& name,
                                                    const AdapterGUID& guid) override;
  Result<std::shared_ptr<PacketAdapter>> createPacketAdapter(const std::string& name, const AdapterGUID& guid,
                                                             std::uint32_t mtu) override;
  Result<std::uint32_t> runningDriverVersion() override;
  // The packet adapter made last.
  std::shared_ptr<FakePacketAdapter> packetAdapter() const;

  // The next `n` creations fail.
  void failCreates(int n);
  void setVersion(std::optional<std::uint32_t> version);
  std::vector<AdapterGUID> requestedGUIDs() const;

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  int failCreates_ = 0;
  std::optional<std::uint32_t> version_ = 14;
  std::vector<AdapterGUID> guids_;
  std::shared_ptr<FakePacketAdapter> packetAdapter_;
};

class FakeWireGuardDriver final : public WireGuardDriver {
public:
  explicit FakeWireGuardDriver(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<std::unique_ptr<WireGuardDevice>> createDevice(std::shared_ptr<TunAdapter> adapter,
                                                        DeviceLogger log) override;
  Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& name) override;

  // A plain WireGuard device: AmneziaWG fields with other than their neutral
  // values are refused.
  void setPlainWireGuard(bool plain);
  // Calls that fail from now on: "createDevice", "listenUAPI", "IpcSet", "Up".
  void failCalls(std::set<std::string> calls);
  // Every UAPI text applied, in order.
  std::vector<std::string> applied() const;
  void recordApplied(const std::string& text);
  bool plain() const;
  bool failing(const std::string& call) const;

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  bool plain_ = false;
  std::set<std::string> failing_;
  std::vector<std::string> applied_;
};

struct ScriptRun {
  std::string command;
  std::vector<std::string> env;
};

class FakeScriptHost final : public ScriptHost {
public:
  bool allowed() override;
  Result<int> run(const std::string& command, const std::vector<std::string>& extraEnv,
                  const std::function<void(const std::string& line)>& onLine) override;

  void setAllowed(bool allowed);
  // What running `command` prints and how it ends.
  void script(const std::string& command, std::vector<std::string> output, int exitCode);
  std::vector<ScriptRun> runs() const;

private:
  mutable std::mutex mu_;
  bool allowed_ = false;
  std::map<std::string, std::pair<std::vector<std::string>, int>> scripts_;
  std::vector<ScriptRun> runs_;
};

class FakeProcessSecurity final : public ProcessSecurity {
public:
  explicit FakeProcessSecurity(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<void> restrictLibrarySearchPath() override;
  Result<void> dropPrivileges() override;
  void failDrop(bool fail);

private:
  std::shared_ptr<FakeNetwork> net_;
  std::mutex mu_;
  bool failDrop_ = false;
};

// Adapter steps applied to the fake machine, each journalled as a command.
class FakeAdapterCommands final : public AdapterCommands {
public:
  explicit FakeAdapterCommands(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  std::string commandLine(const AdapterStep& step) override;
  Result<void> run(const Context& ctx, const AdapterStep& step) override;
  // The step of this kind fails from now on.
  void failKind(AdapterStep::Kind kind);
  // Called before each step runs (a test cancels a context from here).
  void beforeRun(std::function<void(const AdapterStep&)> hook);
  std::vector<std::string> ran() const;

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  std::set<AdapterStep::Kind> failing_;
  std::function<void(const AdapterStep&)> hook_;
  std::vector<std::string> ran_;
};

// One fake machine with every tunnel binding.
struct FakeTunnelMachine {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeTunDriver> tun = std::make_shared<FakeTunDriver>(net);
  std::shared_ptr<FakeWireGuardDriver> wireguard = std::make_shared<FakeWireGuardDriver>(net);
  std::shared_ptr<FakeScriptHost> scripts = std::make_shared<FakeScriptHost>();
  std::shared_ptr<FakeProcessSecurity> security = std::make_shared<FakeProcessSecurity>(net);
  std::shared_ptr<FakeAdapterCommands> adapterCommands = std::make_shared<FakeAdapterCommands>(net);

  TunnelPlatform platform() const {
    return {net, resolver, tun, wireguard, scripts, security, adapterCommands};
  }
};

}  // namespace velmora::platform::fake
