#pragma once
// Which userspace WireGuard program runs the tunnel's device, and what it
// can do.
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmora::platform::linuxos {

struct DeviceProgram {
  std::string path;
  std::string name;  // its base name, for messages
  bool amnezia = false;
  // Releases before 2023 read and write TUN packets with the 4-byte packet
  // information header; later ones without it.
  bool packetInfo = false;
};

// `configured` when given (a name is looked up in the system's folders),
// else the first of amneziawg-go and wireguard-go found there.
Result<DeviceProgram> findDeviceProgram(const std::string& configured);

// The device program, found once: the adapter's packet format depends on it.
class ProgramProbe {
public:
  explicit ProgramProbe(std::string configured) : configured_(std::move(configured)) {}
  Result<DeviceProgram> get();

private:
  std::string configured_;
  std::mutex mu_;
  std::optional<DeviceProgram> found_;
};

}  // namespace velmora::platform::linuxos
