/*
 * Opens TUN links through /dev/net/tun and wraps them in two adapter kinds. One kind only holds
 * the descriptor, which the WireGuard device takes over. The other reads and writes packets
 * itself. openTun creates the link for both. LinuxTunDriver takes the packet-info format for the
 * first kind from the probed device program and always leaves packet info off for the second. The
 * packet adapter pairs a shared mutex with a wake pipe, so close can interrupt a blocked read
 * before it takes the descriptor away.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <shared_mutex>

#include "base/format.h"
#include "platform/errno_error.h"
#include "platform/linux/netlink.h"
#include "platform/linux/tun_adapter_linux.h"

namespace velmora::platform::linuxos {

// The MTU is set on the link found by its interface index rather than through the TUN descriptor.
void LinuxTunAdapter::forceMTU(std::uint32_t mtu) {
  setLinkMtu(index_, mtu);
}

namespace {

// A TUN link of this network namespace and its index.
Result<std::pair<Fd, int>> openTun(const std::string& name, bool packetInfo) {
  // Keeping the length below IFNAMSIZ leaves the zeroed ifreq with a terminating NUL after the
  // name is copied in.
  if (name.empty() || name.size() >= IFNAMSIZ) return fail(Error(sformat("invalid adapter name %q", name)));
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoError("open /dev/net/tun"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  // Without IFF_NO_PI every packet carries the kernel's packet-information header in front; that
  // header is kept only when the caller asks for it.
  ifr.ifr_flags = static_cast<short>(packetInfo ? IFF_TUN : IFF_TUN | IFF_NO_PI);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    if (errno == EBUSY) return fail(Error(sformat("an adapter named %s already exists", name)));
    return fail(errnoError("create TUN adapter " + name));
  }
  // The index is looked up by name after creation; luid() reports it, and the MTU and link-up
  // calls address the link by it.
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

  // Reads and writes hold the mutex shared, so they run side by side, and close can reset the
  // descriptor only once all of them have left. It returns 0 both after close and when the wake
  // pipe fires; otherwise it returns the byte count of one read.
  Result<std::size_t> read(std::uint8_t* buf, std::size_t size) override {
    std::shared_lock lk(mu_);
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (closed_) return 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("poll " + name_));
      }
      // The wake pipe and the flag are checked before reading, so a close that raced with poll
      // ends the read instead of reaching the descriptor.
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

  // The exchange lets only the first call act. The wake byte goes out before the exclusive lock is
  // taken, because a reader blocked in poll holds the shared lock and would otherwise keep this
  // unique_lock waiting.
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
    // If the MTU or link-up step fails, the early return drops the only reference to adapter, and
    // its destructor closes the descriptor.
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
    // Major goes into the upper 16 bits and minor into the lower: a version file reading "1.6"
    // gives 0x10006, that is 65542.
    return major << 16 | (minor & 0xffff);
  }

private:
  std::shared_ptr<ProgramProbe> probe_;
};

}  // namespace

std::shared_ptr<TunDriver> makeTunDriver(std::shared_ptr<ProgramProbe> probe) {
  return std::make_shared<LinuxTunDriver>(std::move(probe));
}

}  // namespace velmora::platform::linuxos
