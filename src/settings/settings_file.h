#pragma once
// The encrypted settings file "settings.dat": a 12-byte random nonce, then the
// AES-256-GCM ciphertext of the JSON document, then the 16-byte tag; no
// additional data. The key is SHA-256 of the deployment's settings passphrase,
// the same for every user and machine, so files move between builds that
// share the passphrase.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::settings {

inline constexpr const char* kStorageFolderName = "velmora";
inline constexpr const char* kStorageFileName = "settings.dat";
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

const Error& ErrStorageFileTooShort();    // "storage file is too short"
const Error& ErrMessageAuthentication();  // wrong key or damaged file

// userConfigDir/velmora/settings.dat; creates the folder (owner-only).
Result<std::string> storagePath(const std::string& userConfigDir);

// Seal and open with an explicit passphrase (nonce ‖ ciphertext ‖ tag).
Result<std::string> sealSettings(std::string_view plaintext, std::string_view passphrase);
Result<std::string> openSettings(std::string_view sealed, std::string_view passphrase);

// The same to and from a file. The file is replaced atomically with
// owner-only access, so a crash mid-save leaves the previous file whole.
Result<void> encryptToFile(const std::string& path, std::string_view data, std::string_view passphrase);
Result<std::string> decryptFromFile(const std::string& path, std::string_view passphrase);

// One stored collection ("storedDomainCollection").
struct StoredDomainCollection {
  std::string Name;
  std::vector<std::string> Domains;  // written as null when empty
  bool Enabled = false;
};

// The JSON document inside the file, keys in this order.
struct SettingsDocument {
  std::string Token;
  std::string PinCode;
  std::string FirstName;
  std::string DeviceName;
  int Port = 0;
  bool AllTrafficThroughProxy = false;
  bool EnableSystemProxy = false;
  bool SetPACProxy = false;
  int VPNProtocolSelected = 0;
  std::vector<StoredDomainCollection> DomainCollections;
  bool ExcludeRuCidr = false;
  bool IgnoreYgg = false;
  std::string ServersJson;
  std::map<std::string, std::string> ServerIPCache;
};

// Compact JSON (no indentation).
std::string encodeSettingsDocument(const SettingsDocument& d);
// Missing keys and nulls give zero values; unknown keys are ignored; a value
// of the wrong type fails the whole document.
Result<SettingsDocument> decodeSettingsDocument(std::string_view text);

}  // namespace velmora::settings
