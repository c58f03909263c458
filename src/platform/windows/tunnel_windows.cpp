// The tunnel's device side on Windows: Wintun adapters (wintun.dll), the
// AmneziaWG device library (amneziawg.dll, see below), the UAPI named pipe
// for the system account and administrators, scripts through cmd.exe behind
// the DangerousScriptExecution registry value, and the process hardening.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// winsock2.h before windows.h, and windows.h before the others.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "platform/tunnel_device.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_net.h"

namespace velmora::platform::windowsos {

namespace {

// The default argument reads the last error at the call site, so callers that make other system
// calls first pass the saved code explicitly, as several below do.
Error lastError(const std::string& what, DWORD code = ::GetLastError()) {
  return Error(sformat("%s: %s", what, win::systemErrorText(code)));
}

// A library from the executable's folder or the system folder, never from
// the current directory or PATH.
HMODULE loadTrusted(const wchar_t* name) {
  // Explicit search flags override the process defaults set by restrictLibrarySearchPath, so the
  // executable's folder stays searchable for these libraries.
  return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <class Fn>
Fn symbol(HMODULE m, const char* name) {
  // Returns null when the module failed to load or lacks the export; the cast through void*
  // converts the generic procedure pointer to the typed one.
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

// --- Wintun, as its API documents it.

struct WintunAdapter;
struct WintunSession;
// Function table for wintun.dll, filled on first use; callers check get() for null before using
// any entry.
struct Wintun {
  using CreateAdapter = WintunAdapter*(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
  using CloseAdapter = void(WINAPI*)(WintunAdapter*);
  using GetAdapterLUID = void(WINAPI*)(WintunAdapter*, NET_LUID*);
  using GetRunningDriverVersion = DWORD(WINAPI*)();
  using StartSession = WintunSession*(WINAPI*)(WintunAdapter*, DWORD capacity);
  using EndSession = void(WINAPI*)(WintunSession*);
  using GetReadWaitEvent = HANDLE(WINAPI*)(WintunSession*);
  using ReceivePacket = BYTE*(WINAPI*)(WintunSession*, DWORD* size);
  using ReleaseReceivePacket = void(WINAPI*)(WintunSession*, const BYTE* packet);
  using AllocateSendPacket = BYTE*(WINAPI*)(WintunSession*, DWORD size);
  using SendPacket = void(WINAPI*)(WintunSession*, const BYTE* packet);

  CreateAdapter create = nullptr;
  CloseAdapter close = nullptr;
  GetAdapterLUID luid = nullptr;
  GetRunningDriverVersion version = nullptr;
  StartSession startSession = nullptr;
  EndSession endSession = nullptr;
  GetReadWaitEvent readWaitEvent = nullptr;
  ReceivePacket receive = nullptr;
  ReleaseReceivePacket release = nullptr;
  AllocateSendPacket allocate = nullptr;
  SendPacket send = nullptr;

  static const Wintun* get() {
    // The function-local static runs the loader once, even with concurrent first calls, and caches
    // either a complete table or nothing, because a single missing export makes the whole library
    // count as absent.
    static const std::optional<Wintun> w = []() -> std::optional<Wintun> {
      HMODULE m = loadTrusted(L"wintun.dll");
      Wintun x;
      x.create = symbol<CreateAdapter>(m, "WintunCreateAdapter");
      x.close = symbol<CloseAdapter>(m, "WintunCloseAdapter");
      x.luid = symbol<GetAdapterLUID>(m, "WintunGetAdapterLUID");
      x.version = symbol<GetRunningDriverVersion>(m, "WintunGetRunningDriverVersion");
      x.startSession = symbol<StartSession>(m, "WintunStartSession");
      x.endSession = symbol<EndSession>(m, "WintunEndSession");
      x.readWaitEvent = symbol<GetReadWaitEvent>(m, "WintunGetReadWaitEvent");
      x.receive = symbol<ReceivePacket>(m, "WintunReceivePacket");
      x.release = symbol<ReleaseReceivePacket>(m, "WintunReleaseReceivePacket");
      x.allocate = symbol<AllocateSendPacket>(m, "WintunAllocateSendPacket");
      x.send = symbol<SendPacket>(m, "WintunSendPacket");
      if (!x.create || !x.close || !x.luid || !x.version || !x.startSession || !x.endSession ||
          !x.readWaitEvent || !x.receive || !x.release || !x.allocate || !x.send) {
        return std::nullopt;
      }
      return x;
    }();
    return w ? &*w : nullptr;
  }
};

// --- The AmneziaWG device library: amneziawg-go built as a DLL with this
// C interface (our shim over its device, Wintun tun and Windows bind).
struct AwgLibrary {
  using Logger = void(__stdcall*)(void* context, int level, const char* message);
  using Create = std::int64_t(__stdcall*)(WintunAdapter* adapter, Logger log, void* context);
  using IpcSet = int(__stdcall*)(std::int64_t device, const char* uapi);
  using IpcGet = char*(__stdcall*)(std::int64_t device);
  using FreeString = void(__stdcall*)(char*);
  using Up = int(__stdcall*)(std::int64_t device);
  using ForceMtu = void(__stdcall*)(std::int64_t device, std::uint32_t mtu);
  using Bind = int(__stdcall*)(std::int64_t device, std::uint32_t interfaceIndex, int blackhole);
  using ServeUapi = void(__stdcall*)(std::int64_t device, HANDLE pipe);
  using Close = void(__stdcall*)(std::int64_t device);

  // Device handles are 64-bit values, and createDevice treats a negative one as failure.
  Create create = nullptr;
  IpcSet ipcSet = nullptr;
  IpcGet ipcGet = nullptr;
  FreeString freeString = nullptr;
  Up up = nullptr;
  ForceMtu forceMtu = nullptr;
  Bind bind4 = nullptr, bind6 = nullptr;
  ServeUapi serveUapi = nullptr;
  Close close = nullptr;

  static const AwgLibrary* get() {
    // Uses the same all-or-nothing loading as Wintun::get: if any of the ten exports is missing,
    // get() returns null.
    static const std::optional<AwgLibrary> lib = []() -> std::optional<AwgLibrary> {
      HMODULE m = loadTrusted(L"amneziawg.dll");
      AwgLibrary x;
      x.create = symbol<Create>(m, "AwgCreateDevice");
      x.ipcSet = symbol<IpcSet>(m, "AwgIpcSet");
      x.ipcGet = symbol<IpcGet>(m, "AwgIpcGet");
      x.freeString = symbol<FreeString>(m, "AwgFreeString");
      x.up = symbol<Up>(m, "AwgUp");
      x.forceMtu = symbol<ForceMtu>(m, "AwgForceMtu");
      x.bind4 = symbol<Bind>(m, "AwgBindSocketToInterface4");
      x.bind6 = symbol<Bind>(m, "AwgBindSocketToInterface6");
      x.serveUapi = symbol<ServeUapi>(m, "AwgServeUapi");
      x.close = symbol<Close>(m, "AwgCloseDevice");
      if (!x.create || !x.ipcSet || !x.ipcGet || !x.freeString || !x.up || !x.forceMtu || !x.bind4 ||
          !x.bind6 || !x.serveUapi || !x.close) {
        return std::nullopt;
      }
      return x;
    }();
    return lib ? &*lib : nullptr;
  }
};

// The Wintun adapter handed to the AmneziaWG device. Until a device closes it, this object owns
// the Wintun handle; afterwards detached() marks it closed so close() leaves the handle alone. mu_
// orders MTU changes against attach, close and detach.
class WinTunAdapter final : public TunAdapter {
public:
  WinTunAdapter(WintunAdapter* a, Luid luid, std::string name) : a_(a), luid_(luid), name_(std::move(name)) {}
  ~WinTunAdapter() override { close(); }
  Luid luid() const override { return luid_; }
  std::string name() const override { return name_; }
  // Wintun's packet size lives in the device's tun; until a device exists
  // the value waits.
  void forceMTU(std::uint32_t mtu) override {
    std::lock_guard lk(mu_);
    // device_ is -1 before attach and again after detach, and in both cases the MTU is kept for a
    // later attach rather than sent to an invalid handle.
    if (device_ >= 0 && !closed_) {
      AwgLibrary::get()->forceMtu(device_, mtu);
    } else {
      pendingMtu_ = mtu;
    }
  }
  void close() override {
    std::lock_guard lk(mu_);
    // closed_ makes close run once, so the destructor's call after an explicit close or after
    // detached() never closes the Wintun handle twice.
    if (closed_) return;
    closed_ = true;
    Wintun::get()->close(a_);
  }
  WintunAdapter* handle() const { return a_; }
  void attach(std::int64_t device) {
    std::lock_guard lk(mu_);
    device_ = device;
    // Applies an MTU set before the device existed: forceMTU(1280) called before createDevice
    // reaches the device here.
    if (pendingMtu_) AwgLibrary::get()->forceMtu(device_, *pendingMtu_);
  }
  // The device closed the adapter with itself.
  void detached() {
    std::lock_guard lk(mu_);
    closed_ = true;
    device_ = -1;
  }

private:
  std::mutex mu_;
  WintunAdapter* a_;
  const Luid luid_;
  const std::string name_;
  // -1 means no device is attached.
  std::int64_t device_ = -1;
  std::optional<std::uint32_t> pendingMtu_;
  bool closed_ = false;
};

// The SOCKS tunnel's adapter: a Wintun session whose ring this process reads
// and writes. The session ends only once no read or write is under way.
class WinPacketAdapter final : public PacketAdapter {
public:
  // quit_ is a manual-reset event, so once close signals it every reader blocked in read wakes,
  // not just one.
  WinPacketAdapter(WintunAdapter* a, WintunSession* session, Luid luid, std::string name, std::uint32_t mtu)
      : a_(a),
        session_(session),
        luid_(luid),
        name_(std::move(name)),
        mtu_(mtu),
        quit_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WinPacketAdapter() override {
    close();
    if (quit_) ::CloseHandle(quit_);
  }
  Luid luid() const override { return luid_; }
  std::string name() const override { return name_; }
  std::uint32_t mtu() const override { return mtu_; }

  Result<std::size_t> read(std::uint8_t* buf, std::size_t size) override {
    // The shared lock lets reads and writes run together, while close, which needs the exclusive
    // lock, waits until none of them is using the session.
    std::shared_lock lk(mu_);
    const Wintun* w = Wintun::get();
    for (;;) {
      if (closed_) return 0;
      DWORD n = 0;
      if (BYTE* packet = w->receive(session_, &n)) {
        // A packet larger than the buffer is cut and the rest dropped: a 1500-byte packet read
        // into a 1024-byte buffer returns 1024.
        const std::size_t take = std::min<std::size_t>(n, size);
        std::memcpy(buf, packet, take);
        w->release(session_, packet);
        return take;
      }
      const DWORD err = ::GetLastError();
      // ERROR_NO_MORE_ITEMS only means the ring is empty; any other error is returned.
      if (err != ERROR_NO_MORE_ITEMS) return fail(lastError("WintunReceivePacket", err));
      HANDLE events[2] = {w->readWaitEvent(session_), quit_};
      // Wakes on a new packet or on the quit event; anything else, including a failed wait,
      // returns 0 bytes, the same result as a closed adapter.
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    }
  }

  Result<void> write(const std::uint8_t* packet, std::size_t size) override {
    std::shared_lock lk(mu_);
    if (closed_) return fail(Error(name_ + " is closed"));
    const Wintun* w = Wintun::get();
    // Returns null when Wintun cannot reserve the space, for example when the ring is full; the
    // packet is then not sent.
    BYTE* out = w->allocate(session_, static_cast<DWORD>(size));
    if (!out) return fail(lastError("WintunAllocateSendPacket"));
    std::memcpy(out, packet, size);
    w->send(session_, out);
    return {};
  }

  void close() override {
    // The exchange lets only the first caller continue. Setting closed_ before the signal means a
    // woken reader sees it and returns.
    if (closed_.exchange(true)) return;
    // Signal first, because a reader blocked in WaitForMultipleObjects still holds the shared
    // lock, so taking the exclusive lock before waking it would wait forever.
    if (quit_) ::SetEvent(quit_);
    std::unique_lock lk(mu_);
    // The session ends before the adapter closes, and only once the exclusive lock shows that no
    // read or write is using session_.
    Wintun::get()->endSession(session_);
    Wintun::get()->close(a_);
  }

private:
  std::shared_mutex mu_;
  WintunAdapter* a_;
  WintunSession* session_;
  const Luid luid_;
  const std::string name_;
  const std::uint32_t mtu_;
  HANDLE quit_;
  std::atomic<bool> closed_{false};
};

class WinTunDriver final : public TunDriver {
public:
  // Wraps a new Wintun adapter with its LUID; the MTU and the packet path belong to the device
  // that WinWireGuardDriver creates later.
  Result<std::shared_ptr<TunAdapter>> createAdapter(const std::string& name, const AdapterGUID& g) override {
    auto a = create(name, g);
    if (!a) return fail(a.error());
    NET_LUID luid;
    Wintun::get()->luid(*a, &luid);
    return std::shared_ptr<TunAdapter>(std::make_shared<WinTunAdapter>(*a, luid.Value, name));
  }

  Result<std::shared_ptr<PacketAdapter>> createPacketAdapter(const std::string& name, const AdapterGUID& g,
                                                             std::uint32_t mtu) override {
    auto a = create(name, g);
    if (!a) return fail(a.error());
    const Wintun* w = Wintun::get();
    NET_LUID luid;
    w->luid(*a, &luid);
    // Sets the IPv4 MTU through the IP Helper interface row; if the row cannot be read, this step
    // is skipped without error.
    MIB_IPINTERFACE_ROW row;
    ::InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid = luid;
    if (DWORD rc = ::GetIpInterfaceEntry(&row); rc == NO_ERROR) {
      row.NlMtu = mtu;
      // SetIpInterfaceEntry requires SitePrefixLength to be 0 for IPv4 rows.
      row.SitePrefixLength = 0;
      rc = ::SetIpInterfaceEntry(&row);
      if (rc != NO_ERROR) {
        // Every failure after create closes the adapter, so no half-built adapter is left behind.
        w->close(*a);
        return fail(lastError("set the MTU of " + name, rc));
      }
    }
    // A ring of 8 MiB: room for bursts at full speed.
    WintunSession* session = w->startSession(*a, 0x800000);
    if (!session) {
      // The error is captured before close, which could overwrite the thread's last error.
      auto e = lastError("WintunStartSession");
      w->close(*a);
      return fail(e);
    }
    return std::shared_ptr<PacketAdapter>(
        std::make_shared<WinPacketAdapter>(*a, session, luid.Value, name, mtu));
  }

  Result<std::uint32_t> runningDriverVersion() override {
    const Wintun* w = Wintun::get();
    if (!w) return fail(Error("wintun.dll is missing or incomplete"));
    DWORD v = w->version();
    // 0 is the failure value, and GetLastError then holds the reason.
    if (v == 0) return fail(lastError("WintunGetRunningDriverVersion"));
    return static_cast<std::uint32_t>(v);
  }

private:
  // Shared by both create methods: checks that wintun.dll loaded, copies the portable GUID field
  // by field into a Windows GUID, and creates the adapter with the tunnel type AmneziaWG.
  static Result<WintunAdapter*> create(const std::string& name, const AdapterGUID& g) {
    const Wintun* w = Wintun::get();
    if (!w) return fail(Error("wintun.dll is missing or incomplete"));
    GUID guid;
    guid.Data1 = g.data1;
    guid.Data2 = g.data2;
    guid.Data3 = g.data3;
    std::memcpy(guid.Data4, g.data4.data(), 8);
    WintunAdapter* a = w->create(win::widen(name).c_str(), L"AmneziaWG", &guid);
    if (!a) return fail(lastError("Error creating interface"));
    return a;
  }
};

// --- The SOCKS tunnel adapter's set-up: the system's own commands.

class WinAdapterCommands final : public AdapterCommands {
public:
  std::string commandLine(const AdapterStep& s) override {
    const auto [program, args] = command(s);
    // Strips the extension for display, so "netsh.exe" shows as "netsh" followed by its arguments.
    return win::narrow(program.substr(0, program.find(L'.'))) + " " + win::narrow(args);
  }

  Result<void> run(const Context& ctx, const AdapterStep& s) override {
    const auto [program, args] = command(s);
    // Starts the program by its full file name, while argument zero of the command line is the
    // short name without the extension.
    return runHidden(program, program.substr(0, program.find(L'.')) + L" " + args, ctx);
  }

private:
  static std::wstring mask(std::uint8_t bits) {
    // Shifting by 32 is undefined, so 0 bits is handled apart; 24 bits gives ~0u << 8 =
    // 0xFFFFFF00, printed as 255.255.255.0.
    const std::uint32_t m = bits == 0 ? 0 : ~0u << (32 - bits);
    return win::widen(sformat("%d.%d.%d.%d", m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff));
  }

  static std::pair<std::wstring, std::wstring> command(const AdapterStep& s) {
    const std::wstring name = win::widen(s.adapter);
    switch (s.kind) {
      case AdapterStep::Kind::SetAddress:
        return {L"netsh.exe", L"interface ipv4 set address name=" + name + L" source=static addr=" +
                                  win::widen(s.address.addr.str()) + L" mask=" + mask(s.address.bits)};
      case AdapterStep::Kind::SetDNS:
        return {L"netsh.exe", L"interface ipv4 set dnsservers name=" + name + L" static address=" +
                                  win::widen(s.address.addr.str()) + L" register=none validate=no"};
      case AdapterStep::Kind::AddHostRoute:
        // The host route goes through route.exe with a gateway and a metric, while the other steps
        // address the adapter by name through netsh.
        return {L"route.exe", L"add " + win::widen(s.address.addr.str()) + L" " +
                                  win::widen(s.gateway.str()) + L" metric " + std::to_wstring(s.metric)};
      case AdapterStep::Kind::AddDefaultRoute:
        return {L"netsh.exe", L"interface ipv4 add route 0.0.0.0/0 " + name + L" " +
                                  win::widen(s.address.addr.str()) + L" metric=" + std::to_wstring(s.metric)};
    }
    // Reached only for a Kind outside the cases above, giving an empty program and empty
    // arguments.
    return {};
  }
};

// Owns one connected pipe instance; destruction disconnects the client and closes the handle.
class WinUAPIConnection final : public UAPIConnection {
public:
  explicit WinUAPIConnection(HANDLE pipe) : pipe(pipe) {}
  ~WinUAPIConnection() override {
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
  }
  HANDLE pipe;
};

// Wraps the library's device handle h_ and also acts as its socket binder. It holds the adapter so
// Close can mark it detached, and the logger whose address the library uses as its log context.
class WinDevice final : public WireGuardDevice, public SocketBinder {
public:
  WinDevice(std::int64_t h, std::shared_ptr<WinTunAdapter> adapter, std::unique_ptr<DeviceLogger> log)
      : h_(h), adapter_(std::move(adapter)), log_(std::move(log)) {}
  ~WinDevice() override { Close(); }

  SocketBinder& binder() override { return *this; }
  Result<void> BindSocketToInterface4(std::uint32_t index, bool blackhole) override {
    return result(AwgLibrary::get()->bind4(h_, index, blackhole ? 1 : 0), "bind IPv4 socket");
  }
  Result<void> BindSocketToInterface6(std::uint32_t index, bool blackhole) override {
    return result(AwgLibrary::get()->bind6(h_, index, blackhole ? 1 : 0), "bind IPv6 socket");
  }
  Result<void> IpcSet(const std::string& uapi) override {
    return result(AwgLibrary::get()->ipcSet(h_, uapi.c_str()), "IpcSet");
  }
  Result<std::string> IpcGet() override {
    // The string belongs to the library, so it is copied and then released with the library's own
    // free function.
    char* s = AwgLibrary::get()->ipcGet(h_);
    if (!s) return fail(Error("IpcGet failed"));
    std::string out(s);
    AwgLibrary::get()->freeString(s);
    return out;
  }
  Result<void> Up() override { return result(AwgLibrary::get()->up(h_), "Up"); }
  void IpcHandle(std::unique_ptr<UAPIConnection> conn) override {
    auto* c = dynamic_cast<WinUAPIConnection*>(conn.get());
    // Only pipe connections made by WinUAPIListener are served. conn is destroyed when this method
    // returns, which disconnects and closes the pipe, so the pipe is usable only during the
    // serveUapi call.
    if (c && !closed_) AwgLibrary::get()->serveUapi(h_, c->pipe);
  }
  void Close() override {
    // Runs once, and afterwards IpcHandle ignores new connections. The library closes the adapter
    // together with the device, so the adapter is told not to close its handle itself.
    if (closed_.exchange(true)) return;
    AwgLibrary::get()->close(h_);
    adapter_->detached();
  }

private:
  // The library returns 0 for success and otherwise a Windows error code, which is turned into its
  // system text.
  static Result<void> result(int code, const char* what) {
    if (code == 0) return {};
    return fail(Error(sformat("%s: %s", what, win::systemErrorText(static_cast<DWORD>(code)))));
  }

  std::int64_t h_;
  std::shared_ptr<WinTunAdapter> adapter_;
  std::unique_ptr<DeviceLogger> log_;  // the library's log context
  std::atomic<bool> closed_{false};
};

// Callback the library invokes with the context given at creation; the level is ignored and each
// message goes to the DeviceLogger.
void __stdcall deviceLog(void* context, int, const char* message) {
  if (context && message) (*static_cast<DeviceLogger*>(context))(message);
}

// The full pipe path is this prefix followed by the name given to listenUAPI.
constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\AmneziaWG\\";
// Protected list: full access for the local system account and the built-in
// Administrators group, nobody else.
constexpr const wchar_t* kPipeSecurity = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Listens on a named pipe for UAPI clients. open() makes the first instance, which accept hands
// out first; each later accept makes a new instance, waits for a client or for close(), and
// returns the connected pipe.
class WinUAPIListener final : public UAPIListener {
public:
  // Takes the descriptor (LocalFree'd with the listener).
  WinUAPIListener(std::wstring path, PSECURITY_DESCRIPTOR sd)
      : path_(std::move(path)), sd_(sd), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WinUAPIListener() override {
    close();
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    if (stop_) ::CloseHandle(stop_);
    ::LocalFree(sd_);
  }

  Result<std::unique_ptr<UAPIConnection>> accept() override {
    if (closed()) return fail(Error("UAPI listener closed"));
    HANDLE pipe =
        next_ != INVALID_HANDLE_VALUE ? std::exchange(next_, INVALID_HANDLE_VALUE) : instance(false);
    if (pipe == INVALID_HANDLE_VALUE) return fail(lastError("CreateNamedPipe"));
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = ::ConnectNamedPipe(pipe, &ov);
    // A client that connected between creation and ConnectNamedPipe yields ERROR_PIPE_CONNECTED,
    // which counts as success just like an immediate connect.
    DWORD err = ok ? ERROR_PIPE_CONNECTED : ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ov.hEvent, stop_};
      // Anything other than the connect event, whether close() or a failed wait, cancels the
      // pending connect and drops this instance.
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        ::CloseHandle(ov.hEvent);
        ::CloseHandle(pipe);
        return fail(Error("UAPI listener closed"));
      }
      DWORD n = 0;
      // Checks the completed operation so that an error from the connect itself is still reported.
      err = ::GetOverlappedResult(pipe, &ov, &n, FALSE) ? ERROR_PIPE_CONNECTED : ::GetLastError();
    }
    ::CloseHandle(ov.hEvent);
    if (err != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(pipe);
      return fail(lastError("ConnectNamedPipe", err));
    }
    return std::unique_ptr<UAPIConnection>(std::make_unique<WinUAPIConnection>(pipe));
  }

  bool closed() const override { return closed_; }
  void close() override {
    if (closed_.exchange(true)) return;
    // stop_ is manual-reset, so it wakes a pending accept and keeps every later wait from
    // blocking.
    if (stop_) ::SetEvent(stop_);
  }

  // The first instance: it fails when another process serves the name.
  bool open() {
    next_ = instance(true);
    // Fails when the pipe could not be created or the stop event was not made.
    return next_ != INVALID_HANDLE_VALUE && stop_;
  }

private:
  // One more instance of the pipe with the descriptor.
  HANDLE instance(bool first) {
    // A non-inheritable handle carrying the listener's descriptor, so every instance gets the same
    // access list.
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
    // Overlapped mode lets accept wait on the stop event; remote clients are rejected, and byte
    // mode uses 4096-byte buffers.
    return ::CreateNamedPipeW(
        path_.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  }

  std::wstring path_;
  PSECURITY_DESCRIPTOR sd_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
  HANDLE stop_;
  std::atomic<bool> closed_{false};
};

class WinWireGuardDriver final : public WireGuardDriver {
public:
  Result<std::unique_ptr<WireGuardDevice>> createDevice(std::shared_ptr<TunAdapter> adapter,
                                                        DeviceLogger log) override {
    const AwgLibrary* lib = AwgLibrary::get();
    if (!lib) return fail(Error("amneziawg.dll is missing or incomplete"));
    auto tun = std::dynamic_pointer_cast<WinTunAdapter>(adapter);
    if (!tun) return fail(Error("the adapter is not a Wintun adapter"));
    // The logger lives on the heap so the pointer given to the library stays valid when the
    // unique_ptr moves into WinDevice.
    auto logger = std::make_unique<DeviceLogger>(std::move(log));
    const std::int64_t h = lib->create(tun->handle(), &deviceLog, logger.get());
    // A negative handle means failure; the logger is freed on return and the adapter stays
    // unattached.
    if (h < 0) return fail(Error("Failed to create the AmneziaWG device"));
    // Attached before wrapping so that an MTU set earlier reaches the new device.
    tun->attach(h);
    return std::unique_ptr<WireGuardDevice>(std::make_unique<WinDevice>(h, tun, std::move(logger)));
  }

  Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& name) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Parses kPipeSecurity into a LocalAlloc'd descriptor, which the listener then owns.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return fail(lastError("security descriptor"));
    }
    auto listener = std::make_unique<WinUAPIListener>(kPipePrefix + win::widen(name), sd);
    // On failure the listener's destructor still frees the descriptor.
    if (!listener->open()) return fail(lastError("CreateNamedPipe"));
    return std::unique_ptr<UAPIListener>(std::move(listener));
  }
};

// --- Scripts.

class WinScriptHost final : public ScriptHost {
public:
  // Scripts run only when HKLM\Software\AmneziaWG holds a nonzero DangerousScriptExecution value;
  // a missing key or value, or any other type or size, means no. KEY_WOW64_64KEY reads the 64-bit
  // view even from a 32-bit build.
  bool allowed() override {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\AmneziaWG", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                        &key) != ERROR_SUCCESS) {
      return false;
    }
    DWORD type = 0;
    unsigned char data[8] = {};
    DWORD size = sizeof data;
    LONG rc = ::RegQueryValueExW(key, L"DangerousScriptExecution", nullptr, &type, data, &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return false;
    // Accepts a 4-byte DWORD or an 8-byte QWORD, and allows scripts when any byte is nonzero.
    if (type == REG_DWORD && size == 4) return std::memcmp(data, "\0\0\0\0", 4) != 0;
    if (type == REG_QWORD && size == 8) return std::memcmp(data, "\0\0\0\0\0\0\0\0", 8) != 0;
    return false;
  }

  Result<int> run(const std::string& command, const std::vector<std::string>& extraEnv,
                  const std::function<void(const std::string& line)>& onLine) override {
    std::wstring interpreter;
    // With a zero-size buffer the call returns the size needed including the terminator, so n > 1
    // means COMSPEC is set and not empty. The second call returns the length without the
    // terminator, which trims the string.
    if (DWORD n = ::GetEnvironmentVariableW(L"COMSPEC", nullptr, 0); n > 1) {
      interpreter.resize(n);
      interpreter.resize(::GetEnvironmentVariableW(L"COMSPEC", interpreter.data(), n));
    }
    // Falls back to cmd.exe in the system folder when COMSPEC is unset or empty.
    if (interpreter.empty()) {
      wchar_t sys[MAX_PATH];
      UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
      if (n == 0 || n >= MAX_PATH) return fail(lastError("GetSystemDirectory"));
      interpreter = std::wstring(sys, n) + L"\\cmd.exe";
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Standard input comes from NUL so the script cannot block waiting for input; the handle is
    // inheritable so the child receives it.
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return fail(lastError("open NUL"));
    // Both pipe ends start inheritable; the read end is then made private so the child holds only
    // the write end.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      auto e = lastError("CreatePipe");
      ::CloseHandle(nul);
      return fail(e);
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    // The service's environment plus the tunnel's name.
    std::wstring env;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      // Copies each NAME=value entry with its terminator; the loop stops at the empty entry that
      // ends the block.
      for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.append(p).push_back(L'\0');
      ::FreeEnvironmentStringsW(block);
    }
    for (const auto& e : extraEnv) env.append(win::widen(e)).push_back(L'\0');
    // The extra null closes the block, which CREATE_UNICODE_ENVIRONMENT makes the system read as
    // wide characters.
    env.push_back(L'\0');

    // Argument zero is "cmd", and /c runs the command and then exits.
    std::wstring cmdline = L"cmd /c " + win::widen(command);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(interpreter.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi);
    // Saved at once because the CloseHandle calls below may change the last error. The parent's
    // write end is closed next so ReadFile sees end of file once the child and its descendants
    // close theirs.
    const DWORD startErr = ::GetLastError();
    ::CloseHandle(writeEnd);
    if (!started) {
      ::CloseHandle(readEnd);
      ::CloseHandle(nul);
      return fail(lastError("start " + win::narrow(interpreter), startErr));
    }
    // Lines of up to 64 KiB; longer ones come in pieces.
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    // Reads until ReadFile fails or returns 0 bytes, which happens once every write end is closed.
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
      pending.append(buf, n);
      for (;;) {
        auto nl = pending.find('\n');
        // Data without a newline waits for more, unless it has reached 64 KiB, in which case a
        // 65536-byte piece is cut off.
        if (nl == std::string::npos && pending.size() < 65536) break;
        const size_t take = nl == std::string::npos ? 65536 : nl;
        std::string line = pending.substr(0, take);
        // For example, pending "ok\r\nnext" emits "ok" and keeps "next"; when there is no newline,
        // 65536 bytes are taken and no separator is skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        onLine(line);
        pending.erase(0, nl == std::string::npos ? take : take + 1);
      }
    }
    // A last line without a newline is still delivered.
    if (!pending.empty()) onLine(pending);
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(readEnd);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(nul);
    // The exit code is returned only when the wait succeeded.
    if (waited != WAIT_OBJECT_0) return fail(lastError("wait"));
    return static_cast<int>(code);
  }
};

// --- Process hardening.

class WinProcessSecurity final : public ProcessSecurity {
public:
  Result<void> restrictLibrarySearchPath() override {
    // The empty string removes the current directory from the search, and the default then covers
    // System32 only.
    if (!::SetDllDirectoryW(L"") || !::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      return fail(lastError("restrict library search"));
    }
    return {};
  }

  Result<void> dropPrivileges() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return fail(lastError("OpenProcessToken"));
    }
    // The first GetTokenInformation call fails by design and only reports the buffer size needed.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (!::GetTokenInformation(token, TokenPrivileges, buf.data(), size, &size)) {
      auto e = lastError("GetTokenInformation");
      ::CloseHandle(token);
      return fail(e);
    }
    LUID keep;
    if (!::LookupPrivilegeValueW(nullptr, L"SeLoadDriverPrivilege", &keep)) {
      auto e = lastError("LookupPrivilegeValue");
      ::CloseHandle(token);
      return fail(e);
    }
    auto* privs = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < privs->PrivilegeCount; ++i) {
      auto& p = privs->Privileges[i];
      const bool isKept = p.Luid.LowPart == keep.LowPart && p.Luid.HighPart == keep.HighPart;
      // Every privilege except SeLoadDriverPrivilege is removed from the token for good, while the
      // kept one keeps its attributes.
      p.Attributes = isKept ? p.Attributes : SE_PRIVILEGE_REMOVED;
    }
    const BOOL ok = ::AdjustTokenPrivileges(token, FALSE, privs, 0, nullptr, nullptr);
    // AdjustTokenPrivileges can return success yet set ERROR_NOT_ALL_ASSIGNED, so the last error
    // is checked as well.
    const DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok || err != ERROR_SUCCESS) return fail(lastError("AdjustTokenPrivileges", err));
    return {};
  }
};

}  // namespace

}  // namespace velmora::platform::windowsos

namespace velmora::platform {

// The options are ignored; each member gets a new Windows implementation.
TunnelPlatform makeNativeTunnelPlatform(const TunnelPlatformOptions&) {
  TunnelPlatform p;
  p.net = windowsos::makeIpHelper();
  p.resolver = windowsos::makeResolver();
  p.tun = std::make_shared<windowsos::WinTunDriver>();
  p.wireguard = std::make_shared<windowsos::WinWireGuardDriver>();
  p.scripts = std::make_shared<windowsos::WinScriptHost>();
  p.security = std::make_shared<windowsos::WinProcessSecurity>();
  p.adapterCommands = std::make_shared<windowsos::WinAdapterCommands>();
  return p;
}

}  // namespace velmora::platform
