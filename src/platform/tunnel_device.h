#pragma once
// What a WireGuard-family tunnel needs of the operating system besides its IP
// configuration: the TUN adapter, the userspace WireGuard device with its
// UAPI endpoint and socket binding, the tunnel scripts with their gate, and
// the process-wide hardening of the service.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/ip_helper.h"
#include "platform/net_types.h"

namespace velmora::platform {

class TunAdapter {
public:
  virtual ~TunAdapter() = default;
  virtual Luid luid() const = 0;
  virtual std::string name() const = 0;
  // The MTU the device sizes its packets for.
  virtual void forceMTU(std::uint32_t mtu) = 0;
  // Removes the adapter; repeated calls do nothing.
  virtual void close() = 0;
};

// A TUN adapter whose IPv4 packets this process reads and writes itself
// (the SOCKS tunnel's forwarder). Reads and writes may run on different
// threads at once.
class PacketAdapter {
public:
  virtual ~PacketAdapter() = default;
  virtual Luid luid() const = 0;
  virtual std::string name() const = 0;
  virtual std::uint32_t mtu() const = 0;
  // The next packet into `buf`; 0 once the adapter is closed.
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t size) = 0;
  virtual Result<void> write(const std::uint8_t* packet, std::size_t size) = 0;
  // Removes the adapter, and with it its addresses and routes; a blocked
  // read returns 0. Repeated calls do nothing.
  virtual void close() = 0;
};

class TunDriver {
public:
  virtual ~TunDriver() = default;
  // Creates an adapter with a name and a requested GUID; the MTU is the
  // device's default.
  virtual Result<std::shared_ptr<TunAdapter>> createAdapter(const std::string& name,
                                                            const AdapterGUID& guid) = 0;
  // Creates an adapter for packets of at most `mtu` bytes, up and without
  // addresses.
  virtual Result<std::shared_ptr<PacketAdapter>> createPacketAdapter(const std::string& name,
                                                                     const AdapterGUID& guid,
                                                                     std::uint32_t mtu) = 0;
  // The running driver's version: major in the high 16 bits, minor in the low.
  virtual Result<std::uint32_t> runningDriverVersion() = 0;
};

// Keeps the device's own UDP sockets of one family on one interface, so that
// the tunnel's packets do not loop into the tunnel. Index 0 binds to no
// particular interface; with `blackhole` the device discards what it would
// send on that family.
class SocketBinder {
public:
  virtual ~SocketBinder() = default;
  virtual Result<void> BindSocketToInterface4(std::uint32_t interfaceIndex, bool blackhole) = 0;
  virtual Result<void> BindSocketToInterface6(std::uint32_t interfaceIndex, bool blackhole) = 0;
};

// One accepted UAPI client; destroying it hangs up.
class UAPIConnection {
public:
  virtual ~UAPIConnection() = default;
};

class UAPIListener {
public:
  virtual ~UAPIListener() = default;
  // The next client. Fails once closed (then closed() is true) and on
  // refused or broken connections (then accepting may go on).
  virtual Result<std::unique_ptr<UAPIConnection>> accept() = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;
};

using DeviceLogger = std::function<void(const std::string& line)>;

class WireGuardDevice {
public:
  virtual ~WireGuardDevice() = default;
  virtual SocketBinder& binder() = 0;
  // Applies UAPI "set" text. A field the device cannot honour is an error.
  virtual Result<void> IpcSet(const std::string& uapi) = 0;
  virtual Result<std::string> IpcGet() = 0;
  virtual Result<void> Up() = 0;
  // Serves one UAPI client until it hangs up or the device closes.
  virtual void IpcHandle(std::unique_ptr<UAPIConnection> conn) = 0;
  // Closes the device and its adapter; repeated calls do nothing.
  virtual void Close() = 0;
};

class WireGuardDriver {
public:
  virtual ~WireGuardDriver() = default;
  // A device on `adapter`; the device closes the adapter when it closes.
  virtual Result<std::unique_ptr<WireGuardDevice>> createDevice(std::shared_ptr<TunAdapter> adapter,
                                                                DeviceLogger log) = 0;
  // The UAPI endpoint of tunnel `name`, open to the local system account and
  // the administrators only (root on Linux).
  virtual Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& name) = 0;
};

class ScriptHost {
public:
  virtual ~ScriptHost() = default;
  // Whether the administrator allows tunnel scripts at all.
  virtual bool allowed() = 0;
  // Runs `command` through the system's command interpreter with `extraEnv`
  // ("NAME=value") added to the service's environment, standard input empty,
  // each line of its output handed to `onLine`. The result is its exit code.
  virtual Result<int> run(const std::string& command, const std::vector<std::string>& extraEnv,
                          const std::function<void(const std::string& line)>& onLine) = 0;
};

// One step of the SOCKS tunnel adapter's set-up.
struct AdapterStep {
  enum class Kind {
    SetAddress,       // `address` (with its prefix) on `adapter`
    SetDNS,           // `address` as the adapter's only DNS server, not registered
    AddHostRoute,     // `address` through `gateway` with `metric`
    AddDefaultRoute,  // every IPv4 destination through `adapter` (next hop `address`) with `metric`
  };
  Kind kind = Kind::SetAddress;
  std::string adapter;
  IPPrefix address;
  IPAddress gateway;
  std::uint32_t metric = 0;
};

// Carries out adapter steps as the system's own tools do ("netsh" and
// "route" on Windows).
class AdapterCommands {
public:
  virtual ~AdapterCommands() = default;
  // The command line that the step amounts to, for the log.
  virtual std::string commandLine(const AdapterStep& step) = 0;
  // Stops (and undoes nothing) when ctx ends.
  virtual Result<void> run(const Context& ctx, const AdapterStep& step) = 0;
};

class ProcessSecurity {
public:
  virtual ~ProcessSecurity() = default;
  // Libraries load from the system directory only.
  virtual Result<void> restrictLibrarySearchPath() = 0;
  // Removes every privilege of the process but driver loading.
  virtual Result<void> dropPrivileges() = 0;
};

struct TunnelPlatform {
  std::shared_ptr<IpHelper> net;
  std::shared_ptr<NameResolver> resolver;
  std::shared_ptr<TunDriver> tun;
  std::shared_ptr<WireGuardDriver> wireguard;
  std::shared_ptr<ScriptHost> scripts;
  std::shared_ptr<ProcessSecurity> security;
  std::shared_ptr<AdapterCommands> adapterCommands;
};

struct TunnelPlatformOptions {
  // The userspace WireGuard program; empty: the first of amneziawg-go and
  // wireguard-go found on PATH. (Linux)
  std::string wireGuardPath;
  // Where UAPI sockets are made. (Linux)
  std::string uapiSocketDir = "/var/run/wireguard";
  // The root-owned file whose non-zero number allows tunnel scripts. (Linux)
  std::string scriptGatePath = "/etc/velmora/dangerous-script-execution";
};

// The binding of the operating system this was built for.
TunnelPlatform makeNativeTunnelPlatform(const TunnelPlatformOptions& options);

}  // namespace velmora::platform
