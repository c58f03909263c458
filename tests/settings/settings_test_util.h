/*
 * Gives each settings test its own folder under the system temp folder, named by process id and a
 * per-process counter so that two in one run never clash. fakeSystem hands the settings code a
 * fake platform whose user config folder is that folder.
 */
#pragma once
// A private configuration folder and the settings passphrase for one test.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fake/fake_platform.h"

namespace velmora::testing {

inline constexpr const char* kTestPassphrase = "velmora-test-passphrase-0123456789abcdefgh";

struct TempConfigDir {
  std::filesystem::path path;
  TempConfigDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("velmora-settings-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path);
  }
  ~TempConfigDir() { std::filesystem::remove_all(path); }
  // The path the settings code is expected to use inside the folder; storagePath is checked
  // against it.
  std::string settingsFile() const { return (path / "velmora" / "settings.dat").string(); }
};

inline std::shared_ptr<platform::System> fakeSystem(const std::string& configDir) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  world->userConfigDir = configDir;
  return platform::fake::makePlatform(world).system;
}

}  // namespace velmora::testing
