// The tunnel's device side on Linux. The TUN adapter is ours (/dev/net/tun);
// the WireGuard device is a child process (amneziawg-go, else wireguard-go)
// handed the adapter's descriptor, always in the foreground, in a private
// mount namespace where its UAPI socket is reachable by root only (through
// /proc/<pid>/root). Our own UAPI endpoint forwards root's connections to it.
// The device's sockets are kept on an interface by a firewall mark and a
// routing rule into a table holding that interface's routes.
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "platform/linux/child_run.h"
#include "platform/linux/netlink.h"
#include "platform/linux/program_path.h"
#include "platform/linux/tunnel_linux.h"
#include "platform/uapi_fields.h"

extern char** environ;

namespace velmora::platform::linuxos {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Error errnoError(const std::string& what, int err = errno) {
  return Error(sformat("%s: %s", what, std::strerror(err)));
}

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// A stream socket with the address of `path` in `addr`.
Result<Fd> unixSocket(const std::string& path, sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errnoError("socket"));
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(Error("socket path too long: " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return fd;
}

Result<Fd> connectUnix(const std::string& path) {
  sockaddr_un addr;
  auto fd = unixSocket(path, addr);
  if (!fd) return fd;
  if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errnoError("connect " + path));
  }
  return fd;
}

// One UAPI request: the answer up to and including its blank line.
Result<std::string> uapiExchange(const std::string& path, const std::string& request) {
  auto fd = connectUnix(path);
  if (!fd) return fail(fd.error());
  if (!writeAll(fd->get(), request)) return fail(errnoError("UAPI write"));
  std::string answer;
  const auto deadline = Clock::now() + 10s;
  while (!answer.ends_with("\n\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(Error("UAPI: no answer from the device"));
    pollfd p{fd->get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail(errnoError("poll"));
    char buf[4096];
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail(Error("UAPI: the device hung up"));
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// The errno= line of an answer; the rest of the answer is returned in `body`.
int uapiErrno(const std::string& answer, std::string* body = nullptr) {
  int err = 0;
  std::size_t pos = 0;
  while (pos < answer.size()) {
    auto nl = answer.find('\n', pos);
    if (nl == std::string::npos) nl = answer.size();
    std::string line = answer.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("errno=")) {
      err = std::atoi(line.c_str() + 6);
    } else if (!line.empty() && body) {
      *body += line + "\n";
    }
  }
  return err;
}

// --- The WireGuard device process.

struct DeviceProgram {
  std::string path;
  std::string name;  // its base name, for messages
  bool amnezia = false;
  // Releases before 2023 read and write TUN packets with the 4-byte packet
  // information header; later ones without it.
  bool packetInfo = false;
};

Result<DeviceProgram> findDeviceProgram(const std::string& configured) {
  DeviceProgram prog;
  if (!configured.empty()) {
    prog.path = findSystemProgram(configured);
    if (prog.path.empty()) {
      return fail(Error(sformat("the WireGuard device program %s is not installed", configured)));
    }
  } else {
    for (const char* name : {"amneziawg-go", "wireguard-go"}) {
      auto found = findDeviceProgram(name);
      if (found) return found;
    }
    return fail(Error("neither amneziawg-go nor wireguard-go is installed"));
  }
  prog.name = fs::path(prog.path).filename().string();
  auto version = runChild({prog.path, "--version"}, Capture::Stdout, 5s, 4096);
  std::string text = version.output;
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  prog.amnezia = text.find("amneziawg") != std::string::npos;
  // "… v0.0.20220316": the release date.
  if (auto v = text.find(" v0.0."); v != std::string::npos && text.size() >= v + 14) {
    const std::string date = text.substr(v + 6, 8);
    if (std::all_of(date.begin(), date.end(), ::isdigit)) prog.packetInfo = date < "20230000";
  }
  return prog;
}

// The device program, found once: the adapter's packet format depends on it.
class ProgramProbe {
public:
  explicit ProgramProbe(std::string configured) : configured_(std::move(configured)) {}
  Result<DeviceProgram> get() {
    std::lock_guard lk(mu_);
    if (!found_) {
      auto p = findDeviceProgram(configured_);
      if (!p) return fail(p.error());
      found_ = *p;
    }
    return *found_;
  }

private:
  std::string configured_;
  std::mutex mu_;
  std::optional<DeviceProgram> found_;
};

// --- The TUN adapter.

class LinuxTunAdapter final : public TunAdapter {
public:
  LinuxTunAdapter(Fd fd, int index, std::string name)
      : fd_(std::move(fd)), index_(index), name_(std::move(name)) {}
  ~LinuxTunAdapter() override { close(); }
  Luid luid() const override { return static_cast<Luid>(index_); }
  std::string name() const override { return name_; }
  void forceMTU(std::uint32_t mtu) override { setLinkMtu(index_, mtu); }
  // The link goes once every descriptor of it is closed: ours here, the
  // device's when its process ends.
  void close() override {
    std::lock_guard lk(mu_);
    fd_.reset();
  }
  int fd() const { return fd_.get(); }

private:
  std::mutex mu_;
  Fd fd_;
  const int index_;
  const std::string name_;
};

// A TUN link of this network namespace and its index.
Result<std::pair<Fd, int>> openTun(const std::string& name, bool packetInfo) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail(Error(sformat("invalid adapter name %q", name)));
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoError("open /dev/net/tun"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_flags = static_cast<short>(packetInfo ? IFF_TUN : IFF_TUN | IFF_NO_PI);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    if (errno == EBUSY) return fail(Error(sformat("an adapter named %s already exists", name)));
    return fail(errnoError("create TUN adapter " + name));
  }
  const int index = linkIndex(name);
  if (index <= 0) return fail(Error(sformat("TUN adapter %s has no index", name)));
  return std::pair{std::move(fd), index};
}

// The SOCKS tunnel's adapter: its packets are read and written here. The
// descriptor is closed only once no read or write is under way, so no call
// ever reaches a descriptor number that has been reused.
class LinuxPacketAdapter final : public PacketAdapter {
public:
  LinuxPacketAdapter(Fd fd, int index, std::string name, std::uint32_t mtu)
      : fd_(std::move(fd)), index_(index), name_(std::move(name)), mtu_(mtu) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~LinuxPacketAdapter() override {
    close();
    for (int f : wake_) {
      if (f >= 0) ::close(f);
    }
  }
  Luid luid() const override { return static_cast<Luid>(index_); }
  std::string name() const override { return name_; }
  std::uint32_t mtu() const override { return mtu_; }

  Result<std::size_t> read(std::uint8_t* buf, std::size_t size) override {
    std::shared_lock lk(mu_);
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (closed_) return 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("poll " + name_));
      }
      if (fds[1].revents || closed_) return 0;
      ssize_t n = ::read(fd_.get(), buf, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(errnoError("read " + name_));
      return static_cast<std::size_t>(n);
    }
  }

  Result<void> write(const std::uint8_t* packet, std::size_t size) override {
    std::shared_lock lk(mu_);
    if (closed_) return fail(Error(name_ + " is closed"));
    for (;;) {
      ssize_t n = ::write(fd_.get(), packet, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError("write " + name_));
      return {};
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    std::unique_lock lk(mu_);
    fd_.reset();  // the link goes with its last descriptor
  }

private:
  std::shared_mutex mu_;
  Fd fd_;
  const int index_;
  const std::string name_;
  const std::uint32_t mtu_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

class LinuxTunDriver final : public TunDriver {
public:
  explicit LinuxTunDriver(std::shared_ptr<ProgramProbe> probe) : probe_(std::move(probe)) {}

  Result<std::shared_ptr<TunAdapter>> createAdapter(const std::string& name, const AdapterGUID&) override {
    auto prog = probe_->get();
    auto tun = openTun(name, prog && prog->packetInfo);
    if (!tun) return fail(tun.error());
    return std::shared_ptr<TunAdapter>(
        std::make_shared<LinuxTunAdapter>(std::move(tun->first), tun->second, name));
  }

  Result<std::shared_ptr<PacketAdapter>> createPacketAdapter(const std::string& name, const AdapterGUID&,
                                                             std::uint32_t mtu) override {
    auto tun = openTun(name, false);
    if (!tun) return fail(tun.error());
    auto adapter = std::make_shared<LinuxPacketAdapter>(std::move(tun->first), tun->second, name, mtu);
    if (auto st = setLinkMtu(tun->second, mtu); !st.ok())
      return fail(Error(sformat("MTU of %s: %s", name, st.text)));
    if (auto st = setLinkUp(tun->second); !st.ok())
      return fail(Error(sformat("bring %s up: %s", name, st.text)));
    return std::shared_ptr<PacketAdapter>(adapter);
  }

  Result<std::uint32_t> runningDriverVersion() override {
    std::ifstream in("/sys/module/tun/version");
    unsigned major = 0, minor = 0;
    char dot = 0;
    if (!(in >> major >> dot >> minor) || dot != '.') return fail(Error("the TUN driver reports no version"));
    return major << 16 | (minor & 0xffff);
  }

private:
  std::shared_ptr<ProgramProbe> probe_;
};

// Strips the device's own level, name and time stamp; our logger adds its own.
std::string deviceLine(std::string line) {
  for (const char* level : {"DEBUG: ", "ERROR: ", "INFO: "}) {
    if (!line.starts_with(level)) continue;
    line.erase(0, std::strlen(level));
    if (line.starts_with("(")) {
      if (auto close = line.find(") "); close != std::string::npos) line.erase(0, close + 2);
    }
    // "YYYY/MM/DD HH:MM:SS "
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':')
      line.erase(0, 20);
    break;
  }
  return line;
}

class LinuxDevice final : public WireGuardDevice, public SocketBinder {
public:
  LinuxDevice(DeviceProgram prog, std::shared_ptr<LinuxTunAdapter> adapter, pid_t pid, std::string control,
              Fd output, DeviceLogger log)
      : prog_(std::move(prog)), adapter_(std::move(adapter)), pid_(pid), control_(std::move(control)) {
    if (::pipe2(closing_, O_CLOEXEC) != 0) closing_[0] = closing_[1] = -1;
    reader_ = std::thread(
        [this, out = std::move(output), log = std::move(log)]() mutable { readOutput(out.get(), log); });
  }
  ~LinuxDevice() override {
    Close();
    for (int f : closing_) {
      if (f >= 0) ::close(f);
    }
  }

  SocketBinder& binder() override { return *this; }

  Result<void> IpcSet(const std::string& uapi) override {
    std::string text = uapi;
    if (!prog_.amnezia) {
      auto plain = withoutNeutralAmneziaFields(uapi, prog_.name);
      if (!plain) return fail(plain.error());
      text = *plain;
    }
    return set(text);
  }

  Result<std::string> IpcGet() override {
    auto answer = uapiExchange(control_, "get=1\n\n");
    if (!answer) return fail(answer.error());
    std::string body;
    if (int err = uapiErrno(*answer, &body); err != 0) {
      return fail(Error(sformat("%s: get failed: errno=%d", prog_.name, err)));
    }
    return body;
  }

  Result<void> Up() override {
    if (auto st = setLinkUp(static_cast<int>(adapter_->luid())); !st.ok()) {
      return fail(Error(sformat("bring %s up: %s", adapter_->name(), st.text)));
    }
    return {};
  }

  void IpcHandle(std::unique_ptr<UAPIConnection> conn) override;

  void Close() override {
    std::lock_guard lk(closeMu_);
    if (closed_) return;
    closed_ = true;
    if (closing_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(closing_[1], &b, 1);
    }
    unbindAll();
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (auto end = Clock::now() + 3s; Clock::now() < end;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (reader_.joinable()) reader_.join();
    adapter_->close();
  }

  // Marks the device's packets and routes marked packets of the family by a
  // table holding the chosen interface's routes, or a blackhole.
  Result<void> BindSocketToInterface4(std::uint32_t index, bool blackhole) override {
    return bind(kAfInet, index, blackhole);
  }
  Result<void> BindSocketToInterface6(std::uint32_t index, bool blackhole) override {
    return bind(kAfInet6, index, blackhole);
  }

private:
  Result<void> set(const std::string& text) {
    auto answer = uapiExchange(control_, "set=1\n" + text + "\n");
    if (!answer) return fail(answer.error());
    if (int err = uapiErrno(*answer); err != 0) {
      return fail(
          Error(sformat("%s refused the configuration: errno=%d (%s)", prog_.name, err, std::strerror(err))));
    }
    return {};
  }

  void readOutput(int fd, const DeviceLogger& log) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        if (log) log(deviceLine(pending.substr(0, nl)));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty() && log) log(deviceLine(pending));
    // Nothing carries the tunnel any more; say so rather than fail silently.
    if (!closed_ && log) log(prog_.name + " ended unexpectedly: the tunnel no longer carries traffic");
  }

  Result<void> bind(std::uint16_t family, std::uint32_t index, bool blackhole) {
    std::lock_guard lk(bindMu_);
    if (!marked_) {
      if (auto r = set(sformat("fwmark=%d\n", kBindMark)); !r) return r;
      marked_ = true;
    }
    clearTable(family);
    bool routed = false;
    if (blackhole) {
      RouteSpec spec;
      spec.destination = {IPAddress::unspecified(family), 0};
      spec.blackhole = true;
      spec.table = kBindTable;
      if (auto st = addRoute(spec, false); !st.ok()) return fail(Error("blackhole route: " + st.text));
      routed = true;
    } else if (index != 0) {
      std::vector<RouteSpec> copies;
      forEachRoute(family, 0, [&](rtnl_route* r) {
        if (rtnl_route_get_type(r) != RTN_UNICAST || rtnl_route_get_nnexthops(r) != 1) return true;
        auto* nh = rtnl_route_nexthop_n(r, 0);
        if (rtnl_route_nh_get_ifindex(nh) != static_cast<int>(index)) return true;
        RouteSpec spec;
        auto* dst = rtnl_route_get_dst(r);
        spec.destination = {dst ? fromNlAddr(dst) : IPAddress::unspecified(family),
                            static_cast<std::uint8_t>(dst ? nl_addr_get_prefixlen(dst) : 0)};
        if (!spec.destination.addr.valid()) spec.destination.addr = IPAddress::unspecified(family);
        if (auto* gw = rtnl_route_nh_get_gateway(nh)) spec.nextHop = fromNlAddr(gw);
        spec.ifindex = static_cast<int>(index);
        spec.priority = rtnl_route_get_priority(r);
        spec.table = kBindTable;
        copies.push_back(spec);
        return true;
      });
      // On-link routes first: the gateway of a default route must be reachable.
      std::stable_sort(copies.begin(), copies.end(), [](const RouteSpec& a, const RouteSpec& b) {
        return a.nextHop.valid() < b.nextHop.valid();
      });
      for (const auto& c : copies) {
        if (addRoute(c, false).ok()) routed = true;
      }
    }
    return setRule(family, routed, index);
  }

  static void clearTable(std::uint16_t family) {
    std::vector<rtnl_route*> doomed;
    forEachRoute(family, kBindTable, [&](rtnl_route* r) {
      nl_object_get(reinterpret_cast<nl_object*>(r));
      doomed.push_back(r);
      return true;
    });
    for (auto* r : doomed) {
      deleteRoute(r);
      rtnl_route_put(r);
    }
  }

  Result<void> setRule(std::uint16_t family, bool wanted, std::uint32_t index = 0) {
    bool& have = family == kAfInet ? rule4_ : rule6_;
    if (wanted == have) return {};
    auto sk = openRoute();
    if (!sk) return fail(sk.error());
    rtnl_rule* rule = rtnl_rule_alloc();
    rtnl_rule_set_family(rule, linuxFamily(family));
    rtnl_rule_set_mark(rule, kBindMark);
    rtnl_rule_set_mask(rule, 0xFFFFFFFF);
    rtnl_rule_set_table(rule, kBindTable);
    rtnl_rule_set_prio(rule, kBindRulePriority);
    rtnl_rule_set_action(rule, FR_ACT_TO_TBL);
    int err = wanted ? rtnl_rule_add(sk->get(), rule, 0) : rtnl_rule_delete(sk->get(), rule, 0);
    rtnl_rule_put(rule);
    auto st = nlStatus(err);
    if (!st.ok() && !(wanted && st.code == kErrorObjectAlreadyExists)) {
      return fail(Error(sformat("%s routing rule: %s", wanted ? "add" : "delete", st.text)));
    }
    have = wanted;
    if (family == kAfInet) followMarkInReversePath(wanted, index);
    return {};
  }

  // A strict reverse-path filter checks the answers to marked packets
  // against the main table, where the tunnel may cover their source, and
  // drops them unless it may look at the mark too. Only then is that
  // allowed, and the setting restored afterwards.
  void followMarkInReversePath(bool on, std::uint32_t index) {
    const std::string knob = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
    auto read = [](const std::string& path) {
      std::ifstream in(path);
      std::string v;
      in >> v;
      return v;
    };
    if (on) {
      const std::string dev = "/proc/sys/net/ipv4/conf/" + linkName(static_cast<int>(index)) + "/rp_filter";
      const bool strict =
          read("/proc/sys/net/ipv4/conf/all/rp_filter") == "1" || (index != 0 && read(dev) == "1");
      if (strict && read(knob) == "0") {
        std::ofstream(knob) << "1\n";
        restoreSrcValidMark_ = true;
      }
    } else if (restoreSrcValidMark_) {
      std::ofstream(knob) << "0\n";
      restoreSrcValidMark_ = false;
    }
  }

  void unbindAll() {
    std::lock_guard lk(bindMu_);
    for (auto f : {kAfInet, kAfInet6}) {
      (void)setRule(f, false);
      clearTable(f);
    }
  }

  DeviceProgram prog_;
  std::shared_ptr<LinuxTunAdapter> adapter_;
  const pid_t pid_;
  const std::string control_;
  std::thread reader_;
  int closing_[2] = {-1, -1};
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
  std::mutex bindMu_;
  bool marked_ = false;
  bool rule4_ = false, rule6_ = false;
  bool restoreSrcValidMark_ = false;

  friend class LinuxUAPIConnection;
};

class LinuxUAPIConnection final : public UAPIConnection {
public:
  explicit LinuxUAPIConnection(Fd fd) : fd(std::move(fd)) {}
  Fd fd;
};

void LinuxDevice::IpcHandle(std::unique_ptr<UAPIConnection> conn) {
  auto* c = dynamic_cast<LinuxUAPIConnection*>(conn.get());
  if (!c) return;
  auto device = connectUnix(control_);
  if (!device) return;
  // Bytes flow both ways until either side hangs up or the device closes.
  pollfd fds[3] = {{c->fd.get(), POLLIN, 0}, {device->get(), POLLIN, 0}, {closing_[0], POLLIN, 0}};
  char buf[8192];
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

class LinuxUAPIListener final : public UAPIListener {
public:
  LinuxUAPIListener(Fd fd, std::string path, ino_t inode)
      : fd_(std::move(fd)), path_(std::move(path)), inode_(inode) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~LinuxUAPIListener() override {
    close();
    for (int f : wake_) {
      if (f >= 0) ::close(f);
    }
  }

  Result<std::unique_ptr<UAPIConnection>> accept() override {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (closed()) return fail(Error("UAPI listener closed"));
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("poll"));
      }
      if (fds[1].revents || closed()) return fail(Error("UAPI listener closed"));
      Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errnoError("accept"));
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
        return fail(Error(sformat("UAPI: refused a connection from uid %d", cred.uid)));
      }
      return std::unique_ptr<UAPIConnection>(std::make_unique<LinuxUAPIConnection>(std::move(c)));
    }
  }

  bool closed() const override { return closed_; }

  void close() override {
    if (closed_.exchange(true)) return;
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

private:
  Fd fd_;
  std::string path_;
  ino_t inode_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

// A folder only root can change, or an error saying why not.
Result<void> rootOnlyFolder(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(sformat("create %s: %s", dir, ec.message())));
    ::chmod(dir.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return fail(Error(sformat("%s is not a folder that only root can change", dir)));
  }
  return {};
}

class LinuxWireGuardDriver final : public WireGuardDriver {
public:
  LinuxWireGuardDriver(TunnelPlatformOptions options, std::shared_ptr<ProgramProbe> probe)
      : options_(std::move(options)), probe_(std::move(probe)) {}

  Result<std::unique_ptr<WireGuardDevice>> createDevice(std::shared_ptr<TunAdapter> adapter,
                                                        DeviceLogger log) override {
    auto tun = std::dynamic_pointer_cast<LinuxTunAdapter>(adapter);
    if (!tun || tun->fd() < 0) return fail(Error("the adapter is not an open Linux TUN adapter"));
    auto prog = probe_->get();
    if (!prog) return fail(prog.error());
    return spawn(*prog, tun, std::move(log));
  }

  Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& name) override {
    if (auto ok = rootOnlyFolder(options_.uapiSocketDir); !ok) return fail(ok.error());
    const std::string path = options_.uapiSocketDir + "/" + name + ".sock";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISSOCK(st.st_mode) && connectUnix(path)) return fail(Error(sformat("%s is in use", path)));
      ::unlink(path.c_str());  // left by a process that ended without closing it
    }
    sockaddr_un addr;
    auto fd = unixSocket(path, addr);
    if (!fd) return fail(fd.error());
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail(errnoError("bind " + path));
    }
    // Root alone may connect: the socket's mode, and the peer check on accept.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd->get(), 16) != 0) {
      auto e = errnoError("listen " + path);
      ::unlink(path.c_str());
      return fail(e);
    }
    return std::unique_ptr<UAPIListener>(
        std::make_unique<LinuxUAPIListener>(std::move(*fd), path, st.st_ino));
  }

private:
  Result<std::unique_ptr<WireGuardDevice>> spawn(const DeviceProgram& prog,
                                                 std::shared_ptr<LinuxTunAdapter> tun, DeviceLogger log) {
    // Everything the child needs is made before fork: the child of a
    // threaded process may only make system calls.
    std::error_code ec;
    const bool varRunIsRun = fs::canonical("/var/run", ec) == "/run";
    const std::string socketDir = varRunIsRun ? "/run/wireguard" : "/var/run/wireguard";
    std::vector<std::string> args = {prog.path, "-f", tun->name()};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("WG_") && !kv.starts_with("LOG_LEVEL=")) env.push_back(kv);
    }
    env.insert(env.end(), {"WG_TUN_FD=3", "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=verbose"});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return fail(errnoError("pipe"));
    }
    const int tunFd = tun->fd();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto die = [&](int stage) {
        const int msg[2] = {stage, errno};
        [[maybe_unused]] auto n = ::write(report[1], msg, sizeof msg);
        ::_exit(127);
      };
      // The device must not outlive the service, even a killed one.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) die(1);
      ::setpgid(0, 0);
      // A private /run: the device's UAPI socket is reachable through
      // /proc/<pid>/root only, that is by root.
      if (::unshare(CLONE_NEWNS) != 0) die(2);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(3);
      if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0) die(4);
      if (!varRunIsRun &&
          ::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0) {
        die(4);
      }
      const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) die(5);
      if (tunFd == 3) {
        if (::fcntl(3, F_SETFD, 0) != 0) die(5);
      } else if (::dup2(tunFd, 3) < 0) {
        die(5);
      }
      ::execve(argv[0], argv.data(), envp.data());
      die(6);
    }
    ::close(out[1]);
    ::close(report[1]);
    Fd output(out[0]);
    if (pid < 0) {
      ::close(report[0]);
      return fail(errnoError("fork"));
    }
    int msg[2] = {0, 0};
    ssize_t got;
    while ((got = ::read(report[0], msg, sizeof msg)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      static const char* stages[] = {"",
                                     "watch the service",
                                     "private mount namespace",
                                     "private mounts",
                                     "private /run",
                                     "standard streams",
                                     "start"};
      const int stage = msg[0] >= 1 && msg[0] <= 6 ? msg[0] : 6;
      return fail(Error(sformat("%s: %s: %s", prog.name, stages[stage], std::strerror(msg[1]))));
    }
    const std::string control =
        sformat("/proc/%d/root%s/%s.sock", static_cast<int>(pid), socketDir, tun->name());
    auto device = std::make_unique<LinuxDevice>(prog, tun, pid, control, std::move(output), std::move(log));
    // The device is ready once its UAPI socket answers; it must be within 5 s.
    for (auto end = Clock::now() + 5s;; std::this_thread::sleep_for(20ms)) {
      if (connectUnix(control)) return std::unique_ptr<WireGuardDevice>(std::move(device));
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        device.reset();
        return fail(Error(sformat("%s ended during start-up (%s)", prog.name,
                                  WIFEXITED(status) ? sformat("exit status %d", WEXITSTATUS(status))
                                                    : sformat("signal %d", WTERMSIG(status)))));
      }
      if (Clock::now() >= end) {
        device.reset();
        return fail(Error(sformat("%s did not start within 5 s", prog.name)));
      }
    }
  }

  TunnelPlatformOptions options_;
  std::shared_ptr<ProgramProbe> probe_;
};

// --- Scripts.

// Whether every folder from the root down to `path`'s, and the file itself,
// can be changed by root alone (sticky folders like /tmp count as safe).
bool rootOnlyPath(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute()) return false;
  fs::path walk = "/";
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it != p.begin()) walk /= *it;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0) return false;
    const bool last = std::next(it) == p.end();
    if (last) return S_ISREG(st.st_mode) && !(st.st_mode & (S_IWGRP | S_IWOTH));
    if (!S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return false;
  }
  return false;
}

class LinuxScriptHost final : public ScriptHost {
public:
  explicit LinuxScriptHost(std::string gate) : gate_(std::move(gate)) {}

  bool allowed() override {
    if (!rootOnlyPath(gate_)) return false;
    std::ifstream in(gate_);
    long long v = 0;
    return static_cast<bool>(in >> v) && v != 0;
  }

  Result<int> run(const std::string& command, const std::vector<std::string>& extraEnv,
                  const std::function<void(const std::string& line)>& onLine) override {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      const auto name = kv.substr(0, kv.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extraEnv) replaced |= x.starts_with(name);
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> args = {"/bin/sh", "-c", command};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    Fd reader(out[0]);
    if (rc != 0) return fail(errnoError("start /bin/sh", rc));
    // Lines of up to 64 KiB; a longer one comes in pieces rather than
    // stopping the reading (the script would block on a full pipe).
    constexpr std::size_t kMaxLine = 64 * 1024;
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        auto nl = pending.find('\n');
        if (nl == std::string::npos && pending.size() < kMaxLine) break;
        const std::size_t take = nl == std::string::npos ? kMaxLine : std::min(nl, kMaxLine);
        std::string line = pending.substr(0, take);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        onLine(line);
        pending.erase(0, nl != std::string::npos && nl <= kMaxLine ? take + 1 : take);
      }
    }
    if (!pending.empty()) onLine(pending);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(errnoError("wait"));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

private:
  std::string gate_;
};

// Nothing to restrict on Linux: libraries come from the system's paths, and
// the service keeps its rights (it needs them for routes and devices).
class LinuxProcessSecurity final : public ProcessSecurity {
public:
  Result<void> restrictLibrarySearchPath() override { return {}; }
  Result<void> dropPrivileges() override { return {}; }
};

}  // namespace

std::shared_ptr<ScriptHost> makeScriptHost(std::string gatePath) {
  return std::make_shared<LinuxScriptHost>(std::move(gatePath));
}

std::pair<std::shared_ptr<TunDriver>, std::shared_ptr<WireGuardDriver>> makeDeviceDrivers(
    const TunnelPlatformOptions& options) {
  auto probe = std::make_shared<ProgramProbe>(options.wireGuardPath);
  return {std::make_shared<LinuxTunDriver>(probe), std::make_shared<LinuxWireGuardDriver>(options, probe)};
}

}  // namespace velmora::platform::linuxos

namespace velmora::platform {

TunnelPlatform makeNativeTunnelPlatform(const TunnelPlatformOptions& options) {
  TunnelPlatform p;
  p.net = linuxos::makeIpHelper();
  p.resolver = linuxos::makeResolver();
  std::tie(p.tun, p.wireguard) = linuxos::makeDeviceDrivers(options);
  p.scripts = linuxos::makeScriptHost(options.scriptGatePath);
  p.security = std::make_shared<linuxos::LinuxProcessSecurity>();
  p.adapterCommands = linuxos::makeAdapterCommands(p.net);
  return p;
}

}  // namespace velmora::platform
