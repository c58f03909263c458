// Saving and loading the settings with a server list of about 1 MB, the
// largest thing the settings file holds. Reported as the median of repeated
// runs: settings_bench --benchmark_repetitions=15
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "platform/fake/fake_platform.h"
#include "settings/velmora_settings.h"

using namespace velmora;

namespace {

// The same passphrase is set on both the saving and the loading settings object.
constexpr const char* kPassphrase = "velmora-bench-passphrase-0123456789abcdefg";

// A server-list document shaped like the backend's, padded to `bytes`.
std::string serverList(size_t bytes) {
  // Entries are appended until the size reaches `bytes`; the last entry and the closing "]}" push
  // the result slightly past it.
  std::string out = R"({"servers":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += sformat(
        R"({"endpoint":"srv%d.example:51820","flag":"🇩🇪","name":"Server %d","dns1":"192.0.2.1","dns2":"192.0.2.2",)"
        R"("ipv4":"10.8.%d.%d/32","ipv6":"fd00::%x/128","awg":true,"client_config":"[Interface]\nPrivateKey = )"
        R"(aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleQ==\nJc = 4\nJmin = 40\nJmax = 70\n[Peer]\nPublicKey = )"
        R"(c29tZSBwdWJsaWMga2V5IGZvciB0ZXN0aW5n\nAllowedIPs = 0.0.0.0/0\n","ipc_commands":"replace_peers=true\n",)"
        R"("vless":{"inbounds":[{"listen":"127.0.0.1","port":"1080","protocol":"socks"}]}})",
        i, i, (i / 250) % 256, i % 250, i);
  }
  return out + "]}";
}

// Points the fake platform's user configuration directory at a temporary directory, which is
// removed when Env is destroyed.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<platform::System> system;
  Env() {
    // The process id in the name keeps concurrent runs from sharing a directory.
    dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto world = std::make_shared<platform::fake::FakeWorld>();
    world->userConfigDir = dir.string();
    system = platform::fake::makePlatform(world).system;
  }
  ~Env() { std::filesystem::remove_all(dir); }
};

void BM_SaveAndLoadPreferences(benchmark::State& state) {
  Env env;
  settings::VelmoraSettings s;
  s.System = env.system;
  s.StoragePassphrase = kPassphrase;
  s.Preferences = preferences::PreferenceStore::inMemory();
  s.Token = "device-token";
  // 1 << 20 is 1048576 bytes.
  s.ServersJson = serverList(1 << 20);
  for (int i = 0; i < 20; ++i) s.ServerIPCache[sformat("srv%d.example", i)] = sformat("192.0.2.%d", i);
  for (auto _ : state) {
    s.SavePreferences();
    settings::VelmoraSettings loaded;
    loaded.System = env.system;
    loaded.StoragePassphrase = kPassphrase;
    // Sharing s's in-memory preference store lets the loading object read whatever SavePreferences
    // put there.
    loaded.Preferences = s.Preferences;
    loaded.LoadPreferences();
    // The loaded settings must report they came from secure storage and carry a server list of the
    // same size; otherwise the run is marked as an error and stops.
    if (!loaded.LoadedFromSecureStorage || loaded.ServersJson.size() != s.ServersJson.size()) {
      state.SkipWithError("the settings file did not load back");
      break;
    }
  }
  // Each iteration saves and then loads the server list, so its size counts twice per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.ServersJson.size()) * 2);
}

}  // namespace

// Fifteen repetitions, reported in milliseconds and only as aggregates across the repetitions.
BENCHMARK(BM_SaveAndLoadPreferences)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
