/*
 * Finds the WireGuard device program, either the configured one or the first of amneziawg-go and
 * wireguard-go. Its --version output tells whether it is Amnezia and whether it uses the TUN
 * packet information header. ProgramProbe runs the search once and keeps the result.
 */
#include "platform/linux/device_program.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "platform/linux/child_run.h"
#include "platform/linux/program_path.h"

namespace velmora::platform::linuxos {

using namespace std::chrono_literals;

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
  prog.name = std::filesystem::path(prog.path).filename().string();
  // A program that fails or prints nothing leaves both flags false.
  auto version = runChild({prog.path, "--version"}, Capture::Stdout, 5s, 4096);
  std::string text = version.output;
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  prog.amnezia = text.find("amneziawg") != std::string::npos;
  // "… v0.0.20220316": the release date.
  if (auto v = text.find(" v0.0."); v != std::string::npos && text.size() >= v + 14) {
    const std::string date = text.substr(v + 6, 8);
    // Eight digits compare correctly as strings: "20220316" is below "20230000", so packetInfo is
    // true.
    if (std::all_of(date.begin(), date.end(), ::isdigit)) prog.packetInfo = date < "20230000";
  }
  return prog;
}

Result<DeviceProgram> ProgramProbe::get() {
  std::lock_guard lk(mu_);
  if (!found_) {
    auto p = findDeviceProgram(configured_);
    // A failure is not stored, so the next get searches again.
    if (!p) return fail(p.error());
    found_ = *p;
  }
  return *found_;
}

}  // namespace velmora::platform::linuxos
