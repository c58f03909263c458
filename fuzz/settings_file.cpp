// The settings file: its sealed form, the JSON document inside, and the
// preference store an older installation left behind (first input byte
// even: document and sealed file; odd: preference store).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_common.h"
#include "preferences/preference_store.h"
#include "settings/settings_file.h"

using namespace velmora;
using namespace velmora::settings;
using velmora::preferences::kPreferencesFileName;
using velmora::preferences::PreferenceStore;
namespace fs = std::filesystem;

namespace {

// The store reads a file; memory-backed when the machine offers it.
fs::path prefsFolder() {
  static const fs::path p =
      (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
      ("velmora-fuzz-prefs-" + std::to_string(::getpid()));
  return p;
}

void documents(const std::string& text) {
  (void)openSettings(text, "velmora-fuzz-passphrase-0123456789abcdefghi");
  auto d = decodeSettingsDocument(text);
  if (!d) return;
  const std::string encoded = encodeSettingsDocument(*d);
  auto again = decodeSettingsDocument(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(encodeSettingsDocument(*again) == encoded);
}

void preferenceStore(const std::string& text) {
  {
    std::ofstream out(prefsFolder() / kPreferencesFileName, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto store = PreferenceStore::open(prefsFolder().string());
  if (!store) return;
  // What the migration reads.
  for (const char* key : {"SSRPort", "VPNProtocolSelected"}) (void)(*store)->getInt(key);
  for (const char* key : {"Token", "FirstName", "DeviceName", "ProxyDomains"}) (void)(*store)->getString(key);
  for (const char* key : {"AllTraficThroughProxy", "EnableSystemProxy", "SetPACProxy"})
    (void)(*store)->getBool(key);
  for (const auto& key : (*store)->getStringList("DomainCollections")) {
    (void)(*store)->getStringList(key);
    (void)(*store)->getBool(key + "_Enabled");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  fs::create_directories(prefsFolder());
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(prefsFolder(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    documents(text);
  } else {
    preferenceStore(text);
  }
  return 0;
}
