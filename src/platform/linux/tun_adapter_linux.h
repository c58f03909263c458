#pragma once
// The TUN adapters of /dev/net/tun: the tunnel's (whose descriptor the
// WireGuard device takes over) and the SOCKS tunnel's packet adapter.
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/device_program.h"
#include "platform/linux/fd.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::linuxos {

class LinuxTunAdapter final : public TunAdapter {
public:
  LinuxTunAdapter(Fd fd, int index, std::string name)
      : fd_(std::move(fd)), index_(index), name_(std::move(name)) {}
  ~LinuxTunAdapter() override { close(); }
  Luid luid() const override { return static_cast<Luid>(index_); }
  std::string name() const override { return name_; }
  void forceMTU(std::uint32_t mtu) override;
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

// The tunnel's adapters take the packet format of the device program.
std::shared_ptr<TunDriver> makeTunDriver(std::shared_ptr<ProgramProbe> probe);

}  // namespace velmora::platform::linuxos
