// IP Helper on Windows: the functions of the same names, their rows
// converted field by field, notifications through NotifyIpInterfaceChange
// and NotifyRouteChange2, DNS through SetInterfaceDnsSettings.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock before windows.h, and both before the IP Helper headers (which
// declare the row types only when ws2tcpip.h came first).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/ip_helper.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_net.h"

namespace velmora::platform::windowsos {

namespace {

// Maps a Win32 code to NetStatus: NO_ERROR gives the default status, which callers treat as
// success; any other code keeps its number and the system's text for it.
NetStatus status(DWORD code) {
  if (code == NO_ERROR) return {};
  return {static_cast<std::uint32_t>(code), win::systemErrorText(code)};
}

// Copies only the address bytes of the sockaddr's family; port, flow info and scope id are
// dropped, and a family other than AF_INET or AF_INET6 yields a default IPAddress.
IPAddress fromSockaddr(const SOCKADDR_INET& s) {
  IPAddress a;
  if (s.si_family == AF_INET) {
    a.family = kAfInet;
    std::memcpy(a.bytes.data(), &s.Ipv4.sin_addr, 4);
  } else if (s.si_family == AF_INET6) {
    a.family = kAfInet6;
    std::memcpy(a.bytes.data(), &s.Ipv6.sin6_addr, 16);
  }
  return a;
}

void toSockaddr(const IPAddress& a, SOCKADDR_INET& s) {
  // Zeroing first leaves port, flow info and scope id at zero, and leaves an address of neither
  // family with family 0.
  std::memset(&s, 0, sizeof s);
  if (a.family == kAfInet) {
    s.si_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes.data(), 4);
  } else if (a.family == kAfInet6) {
    s.si_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes.data(), 16);
  }
}

// Field-by-field copy; the LUID becomes its 64-bit value and the protocol and origin enums are
// widened to uint32.
RouteRow fromRow(const MIB_IPFORWARD_ROW2& r) {
  RouteRow o;
  o.InterfaceLuid = r.InterfaceLuid.Value;
  o.InterfaceIndex = r.InterfaceIndex;
  o.DestinationPrefix = {fromSockaddr(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength};
  o.NextHop = fromSockaddr(r.NextHop);
  o.SitePrefixLength = r.SitePrefixLength;
  o.ValidLifetime = r.ValidLifetime;
  o.PreferredLifetime = r.PreferredLifetime;
  o.Metric = r.Metric;
  o.Protocol = static_cast<std::uint32_t>(r.Protocol);
  o.Loopback = r.Loopback;
  o.AutoconfigureAddress = r.AutoconfigureAddress;
  o.Publish = r.Publish;
  o.Immortal = r.Immortal;
  o.Age = r.Age;
  o.Origin = static_cast<std::uint32_t>(r.Origin);
  return o;
}

MIB_IPFORWARD_ROW2 toRow(const RouteRow& o) {
  MIB_IPFORWARD_ROW2 r;
  // Windows' defaults go in first so any row field RouteRow does not carry keeps its initialised
  // value; every carried field is then overwritten.
  InitializeIpForwardEntry(&r);
  r.InterfaceLuid.Value = o.InterfaceLuid;
  r.InterfaceIndex = o.InterfaceIndex;
  toSockaddr(o.DestinationPrefix.addr, r.DestinationPrefix.Prefix);
  r.DestinationPrefix.PrefixLength = o.DestinationPrefix.bits;
  toSockaddr(o.NextHop, r.NextHop);
  r.SitePrefixLength = o.SitePrefixLength;
  r.ValidLifetime = o.ValidLifetime;
  r.PreferredLifetime = o.PreferredLifetime;
  r.Metric = o.Metric;
  r.Protocol = static_cast<NL_ROUTE_PROTOCOL>(o.Protocol);
  r.Loopback = o.Loopback;
  r.AutoconfigureAddress = o.AutoconfigureAddress;
  r.Publish = o.Publish;
  r.Immortal = o.Immortal;
  r.Age = o.Age;
  r.Origin = static_cast<NL_ROUTE_ORIGIN>(o.Origin);
  return r;
}

// The forwarding table as rows, released on every way out.
NetStatus forwardTable(std::uint16_t family, std::vector<MIB_IPFORWARD_ROW2>& out) {
  // On failure GetIpForwardTable2 hands back no table, so only the success path needs
  // FreeMibTable; the rows are copied out before the free.
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  const DWORD rc = ::GetIpForwardTable2(static_cast<ADDRESS_FAMILY>(family), &table);
  if (rc != NO_ERROR) return status(rc);
  out.assign(table->Table, table->Table + table->NumEntries);
  ::FreeMibTable(table);
  return {};
}

// DNS_INTERFACE_SETTINGS (netioapi.h, Windows 10 2004), declared here as
// published: older SDKs lack it, and the function is looked up at run time.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
// Flag bits telling SetInterfaceDnsSettings which fields of the struct to apply, plus a bit
// selecting the IPv6 settings.
constexpr ULONG64 kDnsSettingIpv6 = 0x1, kDnsSettingNameServer = 0x2, kDnsSettingSearchList = 0x4;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

SetInterfaceDnsSettingsFn setInterfaceDnsSettings() {
  // A function-local static, so the lookup runs once and is thread-safe; a missing export is
  // remembered as nullptr. GetModuleHandleW finds the DLL when it is already loaded, as it is once
  // this module's own IP Helper imports resolve; otherwise loading is limited to System32.
  static SetInterfaceDnsSettingsFn fn = [] {
    HMODULE m = ::GetModuleHandleW(L"iphlpapi.dll");
    if (!m) m = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<SetInterfaceDnsSettingsFn>(
                   reinterpret_cast<void*>(::GetProcAddress(m, "SetInterfaceDnsSettings")))
             : nullptr;
  }();
  return fn;
}

class MibRegistration final : public ChangeRegistration {
public:
  // Owns the handle returned by a Notify* call; destroying the object cancels the notification.
  explicit MibRegistration(HANDLE h) : h_(h) {}
  // Returns once no callback of the registration runs any more.
  ~MibRegistration() override { ::CancelMibChangeNotify2(h_); }

private:
  HANDLE h_;
};

// Callbacks and their registrations live together; the context pointer
// handed to Windows points at the callback.
template <class Cb>
class CallbackRegistration final : public ChangeRegistration {
public:
  // The callback is moved in before registration and the object lives on the heap, so the address
  // of cb stays fixed for as long as Windows may call through it.
  explicit CallbackRegistration(Cb cb) : cb(std::move(cb)) {}
  // Cancelling in the destructor body happens before cb is destroyed, so no notification can reach
  // a destroyed callback.
  ~CallbackRegistration() override { reg.reset(); }
  Cb cb;
  std::unique_ptr<MibRegistration> reg;
};

void NETIOAPI_API_ onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  // Calls that carry no row are ignored.
  if (!row) return;
  // context is the address of reg->cb passed to NotifyIpInterfaceChange.
  auto* cb = static_cast<InterfaceChangeCallback*>(context);
  (*cb)(static_cast<std::uint16_t>(row->Family), row->InterfaceLuid.Value,
        static_cast<NotificationType>(type));
}

void NETIOAPI_API_ onRouteChange(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  if (!row) return;
  // context is the address of reg->cb passed to NotifyRouteChange2.
  auto* cb = static_cast<RouteChangeCallback*>(context);
  (*cb)(fromRow(*row), static_cast<NotificationType>(type));
}

class WinIpHelper final : public IpHelper {
public:
  // table is cleared and refilled only on success; on failure the caller's vector is left as it
  // was.
  NetStatus GetIpForwardTable2(std::uint16_t family, std::vector<RouteRow>& table) override {
    std::vector<MIB_IPFORWARD_ROW2> rows;
    if (auto st = forwardTable(family, rows); !st.ok()) return st;
    table.clear();
    for (const auto& r : rows) table.push_back(fromRow(r));
    return {};
  }

  // Gives Windows' default route row in RouteRow form, for callers to fill in before
  // CreateIpForwardEntry2.
  void InitializeIpForwardEntry(RouteRow& row) override {
    MIB_IPFORWARD_ROW2 r;
    ::InitializeIpForwardEntry(&r);
    row = fromRow(r);
  }

  NetStatus CreateIpForwardEntry2(const RouteRow& row) override {
    auto r = toRow(row);
    return status(::CreateIpForwardEntry2(&r));
  }

  NetStatus DeleteIpForwardEntry2(const RouteRow& row) override {
    auto r = toRow(row);
    return status(::DeleteIpForwardEntry2(&r));
  }

  // IPv4 goes through the older call with the raw 4-byte address; any other family goes through
  // GetBestInterfaceEx with a SOCKADDR_INET. index is written only when the call succeeds.
  NetStatus GetBestInterface(const IPAddress& destination, std::uint32_t& index) override {
    DWORD i = 0;
    DWORD rc;
    if (destination.family == kAfInet) {
      IPAddr a;
      std::memcpy(&a, destination.bytes.data(), 4);
      rc = ::GetBestInterface(a, &i);
    } else {
      SOCKADDR_INET s;
      toSockaddr(destination, s);
      rc = ::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&s), &i);
    }
    if (rc == NO_ERROR) index = i;
    return status(rc);
  }

  NetStatus GetIfEntry2(InterfaceRow& row) override {
    MIB_IF_ROW2 r;
    // GetIfEntry2 finds the row by LUID, or by index when the LUID is zero; the rest of the row
    // stays zeroed.
    std::memset(&r, 0, sizeof r);
    r.InterfaceLuid.Value = row.InterfaceLuid;
    r.InterfaceIndex = row.InterfaceIndex;
    if (auto rc = ::GetIfEntry2(&r); rc != NO_ERROR) return status(rc);
    row.InterfaceLuid = r.InterfaceLuid.Value;
    row.InterfaceIndex = r.InterfaceIndex;
    // Alias holds IF_MAX_STRING_SIZE + 1 wide characters, so wcsnlen stops at its end even without
    // a terminator.
    row.Alias = win::narrow(r.Alias, static_cast<int>(wcsnlen(r.Alias, IF_MAX_STRING_SIZE + 1)));
    row.Mtu = r.Mtu;
    row.OperUp = r.OperStatus == IfOperStatusUp;
    return {};
  }

  NetStatus GetIpInterfaceEntry(IpInterfaceRow& row) override {
    MIB_IPINTERFACE_ROW r;
    ::InitializeIpInterfaceEntry(&r);
    // Family and LUID together select the row; each interface has one row per address family.
    r.Family = row.Family;
    r.InterfaceLuid.Value = row.InterfaceLuid;
    if (auto rc = ::GetIpInterfaceEntry(&r); rc != NO_ERROR) return status(rc);
    row.InterfaceIndex = r.InterfaceIndex;
    row.UseAutomaticMetric = r.UseAutomaticMetric;
    row.Metric = r.Metric;
    row.NlMtu = r.NlMtu;
    row.RouterDiscoveryBehavior = static_cast<RouterDiscovery>(r.RouterDiscoveryBehavior);
    row.DadTransmits = r.DadTransmits;
    row.Connected = r.Connected;
    return {};
  }

  NetStatus SetIpInterfaceEntry(const IpInterfaceRow& row) override {
    MIB_IPINTERFACE_ROW r;
    ::InitializeIpInterfaceEntry(&r);
    r.Family = row.Family;
    r.InterfaceLuid.Value = row.InterfaceLuid;
    // Read-modify-write: fields IpInterfaceRow does not carry keep their current values instead of
    // the defaults from InitializeIpInterfaceEntry.
    if (auto rc = ::GetIpInterfaceEntry(&r); rc != NO_ERROR) return status(rc);
    r.UseAutomaticMetric = row.UseAutomaticMetric;
    r.Metric = row.Metric;
    r.NlMtu = row.NlMtu;
    r.RouterDiscoveryBehavior = static_cast<NL_ROUTER_DISCOVERY_BEHAVIOR>(row.RouterDiscoveryBehavior);
    r.DadTransmits = row.DadTransmits;
    // SetIpInterfaceEntry refuses IPv4 rows that carry a site prefix length.
    if (r.Family == AF_INET) r.SitePrefixLength = 0;
    return status(::SetIpInterfaceEntry(&r));
  }

  Result<std::vector<AdapterAddresses>> GetAdaptersAddresses(std::uint16_t family) override {
    // Starts at 16 KiB; on ERROR_BUFFER_OVERFLOW the call stores the size it needs in size, so the
    // loop grows the buffer and retries, also when adapters appear between calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc;
    do {
      buf.resize(size);
      rc = ::GetAdaptersAddresses(family, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()),
                                  &size);
    } while (rc == ERROR_BUFFER_OVERFLOW);
    if (rc != NO_ERROR) return fail(Error("GetAdaptersAddresses: " + win::systemErrorText(rc)));
    std::vector<AdapterAddresses> out;
    // Adapters and their addresses form linked lists inside buf, so buf must outlive the walk.
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
      AdapterAddresses x;
      x.luid = a->Luid.Value;
      x.index = a->IfIndex;
      x.friendlyName = a->FriendlyName ? win::narrow(std::wstring(a->FriendlyName)) : "";
      x.operUp = a->OperStatus == IfOperStatusUp;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (!u->Address.lpSockaddr) continue;
        SOCKADDR_INET s;
        std::memset(&s, 0, sizeof s);
        // At most sizeof SOCKADDR_INET bytes are copied; a 16-byte sockaddr_in fills the head and
        // the zeroed rest stays zero.
        std::memcpy(&s, u->Address.lpSockaddr,
                    std::min<size_t>(static_cast<size_t>(u->Address.iSockaddrLength), sizeof s));
        x.unicast.push_back({fromSockaddr(s), u->OnLinkPrefixLength});
      }
      out.push_back(std::move(x));
    }
    return out;
  }

  Result<std::unique_ptr<ChangeRegistration>> NotifyIpInterfaceChange(std::uint16_t family,
                                                                      InterfaceChangeCallback cb) override {
    // reg is made first so the address of its cb can be the context; on failure reg is destroyed
    // with no handle to cancel, and on success the handle is attached before reg is returned.
    // FALSE asks for no initial notification.
    auto reg = std::make_unique<CallbackRegistration<InterfaceChangeCallback>>(std::move(cb));
    HANDLE h = nullptr;
    auto rc = ::NotifyIpInterfaceChange(static_cast<ADDRESS_FAMILY>(family), &onInterfaceChange, &reg->cb,
                                        FALSE, &h);
    if (rc != NO_ERROR) return fail(Error("NotifyIpInterfaceChange: " + win::systemErrorText(rc)));
    reg->reg = std::make_unique<MibRegistration>(h);
    return std::unique_ptr<ChangeRegistration>(std::move(reg));
  }

  Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange2(std::uint16_t family,
                                                                 RouteChangeCallback cb) override {
    // Same order as for interface changes: callback first, registration attached only after
    // NotifyRouteChange2 succeeds.
    auto reg = std::make_unique<CallbackRegistration<RouteChangeCallback>>(std::move(cb));
    HANDLE h = nullptr;
    auto rc = ::NotifyRouteChange2(static_cast<ADDRESS_FAMILY>(family), &onRouteChange, &reg->cb, FALSE, &h);
    if (rc != NO_ERROR) return fail(Error("NotifyRouteChange2: " + win::systemErrorText(rc)));
    reg->reg = std::make_unique<MibRegistration>(h);
    return std::unique_ptr<ChangeRegistration>(std::move(reg));
  }

  NetStatus SetIPAddresses(Luid luid, std::uint16_t family, const std::vector<IPPrefix>& addresses) override {
    // Replaces rather than adds: every address of this family on the interface is removed first.
    // Entries of another family are skipped, and the first failed creation returns with the
    // earlier addresses already in place.
    if (auto st = FlushIPAddresses(luid, family); !st.ok()) return st;
    for (const auto& a : addresses) {
      if (a.addr.family != family) continue;
      MIB_UNICASTIPADDRESS_ROW r;
      ::InitializeUnicastIpAddressEntry(&r);
      r.InterfaceLuid.Value = luid;
      toSockaddr(a.addr, r.Address);
      r.OnLinkPrefixLength = a.bits;
      r.DadState = IpDadStatePreferred;
      if (auto rc = ::CreateUnicastIpAddressEntry(&r); rc != NO_ERROR) return status(rc);
    }
    return {};
  }

  NetStatus FlushIPAddresses(Luid luid, std::uint16_t family) override {
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (auto rc = ::GetUnicastIpAddressTable(static_cast<ADDRESS_FAMILY>(family), &table); rc != NO_ERROR) {
      return status(rc);
    }
    // Deletion continues after a failure and only the first error is kept; the table is freed
    // either way.
    NetStatus result;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      if (table->Table[i].InterfaceLuid.Value != luid) continue;
      if (auto rc = ::DeleteUnicastIpAddressEntry(&table->Table[i]); rc != NO_ERROR && result.ok())
        result = status(rc);
    }
    ::FreeMibTable(table);
    return result;
  }

  NetStatus DeleteIPAddress(Luid luid, const IPPrefix& address) override {
    MIB_UNICASTIPADDRESS_ROW r;
    ::InitializeUnicastIpAddressEntry(&r);
    r.InterfaceLuid.Value = luid;
    toSockaddr(address.addr, r.Address);
    r.OnLinkPrefixLength = address.bits;
    return status(::DeleteUnicastIpAddressEntry(&r));
  }

  NetStatus SetRoutes(Luid luid, std::uint16_t family, const std::vector<RouteData>& routes) override {
    // Removes every route of this family on the interface, then creates the given ones with
    // protocol MIB_IPPROTO_NETMGMT. Routes of another family are skipped, and
    // ERROR_OBJECT_ALREADY_EXISTS counts as created, e.g. when the same prefix is listed twice.
    if (auto st = FlushRoutes(luid, family); !st.ok()) return st;
    for (const auto& d : routes) {
      if (d.destination.addr.family != family) continue;
      MIB_IPFORWARD_ROW2 r;
      ::InitializeIpForwardEntry(&r);
      r.InterfaceLuid.Value = luid;
      toSockaddr(d.destination.addr, r.DestinationPrefix.Prefix);
      r.DestinationPrefix.PrefixLength = d.destination.bits;
      toSockaddr(d.nextHop, r.NextHop);
      r.Metric = d.metric;
      r.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
      auto rc = ::CreateIpForwardEntry2(&r);
      if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return status(rc);
    }
    return {};
  }

  NetStatus FlushRoutes(Luid luid, std::uint16_t family) override {
    std::vector<MIB_IPFORWARD_ROW2> rows;
    if (auto st = forwardTable(family, rows); !st.ok()) return st;
    // Deletion continues after a failure and only the first error is returned.
    NetStatus result;
    for (auto& r : rows) {
      if (r.InterfaceLuid.Value != luid) continue;
      if (auto rc = ::DeleteIpForwardEntry2(&r); rc != NO_ERROR && result.ok()) result = status(rc);
    }
    return result;
  }

  NetStatus SetDNS(Luid luid, std::uint16_t family, const std::vector<IPAddress>& servers,
                   const std::vector<std::string>& domains) override {
    std::string servers8, domains8;
    for (const auto& s : servers) {
      if (s.family == family) servers8 += (servers8.empty() ? "" : ",") + s.str();
    }
    for (const auto& d : domains) domains8 += (domains8.empty() ? "" : ",") + d;
    return applyDNS(luid, family, servers8, domains8);
  }

  // Applies empty name-server and search-list strings with the same flags SetDNS uses.
  NetStatus FlushDNS(Luid luid, std::uint16_t family) override { return applyDNS(luid, family, "", ""); }

  // Only the host rows we make (management protocol, our host-route metric)
  // go; "route delete" would take an administrator's route to the same host
  // too.
  Result<void> RouteDelete(const std::string& destination) override {
    auto host = IPAddress::parse(destination);
    if (!host) return fail(sformat("route delete: bad destination %q", destination));
    std::vector<MIB_IPFORWARD_ROW2> rows;
    if (auto st = forwardTable(host->family, rows); !st.ok())
      return fail(sformat("route delete %s: %s", destination, st.text));
    // Host prefix: bits = address size × 8, so 32 for IPv4 and 128 for IPv6.
    const IPPrefix wanted{*host, static_cast<std::uint8_t>(host->size() * 8)};
    Result<void> result;
    for (auto& r : rows) {
      if (static_cast<std::uint32_t>(r.Protocol) != kProtoNetMgmt || r.Metric != kHostRouteMetric) continue;
      const IPPrefix dest{fromSockaddr(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength};
      if (dest != wanted) continue;
      // ERROR_NOT_FOUND means the row is already gone and is not an error; of other failures only
      // the first is kept and the loop carries on.
      if (auto rc = ::DeleteIpForwardEntry2(&r); rc != NO_ERROR && rc != ERROR_NOT_FOUND && result)
        result = fail(sformat("route delete %s: %s", destination, status(rc).text));
    }
    return result;
  }

private:
  static NetStatus applyDNS(Luid luid, std::uint16_t family, const std::string& servers,
                            const std::string& domains) {
    // Reports kErrorNotSupported when the export was not found.
    auto fn = setInterfaceDnsSettings();
    if (!fn) return {kErrorNotSupported, "SetInterfaceDnsSettings is not available on this Windows"};
    NET_LUID l;
    l.Value = luid;
    GUID guid;
    // SetInterfaceDnsSettings takes the interface GUID, so the LUID is converted first.
    if (auto rc = ::ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR) return status(rc);
    // ns and sl own the wide strings the struct points into, so they must outlive the call below.
    std::wstring ns = win::widen(servers), sl = win::widen(domains);
    DnsInterfaceSettings s{};
    s.Version = 1;
    // Both fields are always applied, even when empty; the IPv6 bit is set only for kAfInet6.
    s.Flags = kDnsSettingNameServer | kDnsSettingSearchList | (family == kAfInet6 ? kDnsSettingIpv6 : 0);
    s.NameServer = ns.data();
    s.SearchList = sl.data();
    return status(fn(guid, &s));
  }
};

class WinResolver final : public NameResolver {
public:
  Result<std::vector<IPAddress>> lookup(const std::string& host) override {
    // AF_UNSPEC asks for both families; SOCK_DGRAM keeps one result per address instead of one per
    // socket type.
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    PADDRINFOW res = nullptr;
    if (int rc = ::GetAddrInfoW(win::widen(host).c_str(), nullptr, &hints, &res); rc != 0) {
      return fail(Error(sformat("lookup %s: %s", host, win::systemErrorText(static_cast<DWORD>(rc)))));
    }
    // IPv4 results come first, then IPv6, each in resolver order; entries of any other family are
    // skipped.
    std::vector<IPAddress> v4, v6;
    for (auto* a = res; a; a = a->ai_next) {
      SOCKADDR_INET s;
      std::memset(&s, 0, sizeof s);
      std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
      IPAddress ip = fromSockaddr(s);
      if (ip.family == kAfInet) v4.push_back(ip);
      if (ip.family == kAfInet6) v6.push_back(ip);
    }
    ::FreeAddrInfoW(res);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
  }
};

}  // namespace

// The program is taken only from the system directory, so PATH and the current folder play no
// part. commandLine is copied because CreateProcessW may write into its buffer.
Result<void> runHidden(const std::wstring& program, const std::wstring& commandLine, const Context& ctx) {
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  // 0 means failure and a value of MAX_PATH or more means the buffer was too small.
  if (n == 0 || n >= MAX_PATH)
    return fail(Error("GetSystemDirectory: " + win::systemErrorText(::GetLastError())));
  std::wstring exe = std::wstring(sys, n) + L"\\" + program;
  std::wstring cmd = commandLine;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
    return fail(Error("start " + win::narrow(exe) + ": " + win::systemErrorText(::GetLastError())));
  }
  // Polls every 50 ms so cancellation is noticed; on cancel the process is killed with exit code 1
  // and waited for before its handles close.
  while (::WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (ctx.done()) {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  // If GetExitCodeProcess fails, code stays 1 and the run counts as failed.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // A context error is reported ahead of the exit status, so a cancelled run is not reported as
  // exit status 1.
  if (auto err = ctx.err()) return fail(*err);
  if (code != 0) return fail(Error(sformat("exit status %d", code)));
  return {};
}

std::shared_ptr<IpHelper> makeIpHelper() {
  return std::make_shared<WinIpHelper>();
}

std::shared_ptr<NameResolver> makeResolver() {
  return std::make_shared<WinResolver>();
}

}  // namespace velmora::platform::windowsos
