/*
 * Stores the settings record as an encrypted file. encodeSettingsDocument turns the record into
 * compact JSON. sealSettings encrypts it under a key that deriveKey takes as SHA-256 of the
 * passphrase, and encryptToFile writes it atomically. decryptFromFile and openSettings reverse
 * this, and decodeSettingsDocument reads the JSON back, treating missing and null keys as
 * defaults.
 */
#include "settings/settings_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/utf8_path.h"
#include "platform/files.h"

namespace velmora::settings {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

// Each call returns the same function-local static instance.
const Error& ErrStorageFileTooShort() {
  static const Error e("storage file is too short");
  return e;
}

const Error& ErrMessageAuthentication() {
  static const Error e("cipher: message authentication failed");
  return e;
}

// The folder is created with owner-only access before the file path is returned, so a later write
// does not fail for a missing folder.
Result<std::string> storagePath(const std::string& userConfigDir) {
  if (userConfigDir.empty()) return fail("settings storage: the user configuration folder is unknown");
  std::string dir = pathToUTF8(pathFromUTF8(userConfigDir) / kStorageFolderName);
  if (auto r = platform::makePrivateDirs(dir); !r) return fail(r.error());
  return pathToUTF8(pathFromUTF8(dir) / kStorageFileName);
}

namespace {

// The AES-256 key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, 32> bytes{};
  // OPENSSL_cleanse is used rather than a plain fill so the compiler cannot drop the wipe.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> deriveKey(std::string_view passphrase, Key& key) {
  // The digest length is checked as well as the return code, so the key is only used when all 32
  // bytes were written.
  unsigned int n = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), key.bytes.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != key.bytes.size()) {
    return fail("settings storage: SHA-256 failed");
  }
  return {};
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP calls take unsigned char pointers; these reinterpret a string's bytes in place without
// copying.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

Result<std::string> sealSettings(std::string_view plaintext, std::string_view passphrase) {
  // EVP lengths are int, so nonce, text and tag together must fit one; larger documents are
  // refused before any work.
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - kNonceSize - kTagSize) {
    return fail("settings storage: document too large");
  }
  Key key;
  if (auto r = deriveKey(passphrase, key); !r) return fail(r.error());
  // One buffer holds the whole output: nonce from offset 0, ciphertext after it, tag in the last
  // 16 bytes.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // The random nonce is written straight into the output and then passed as the IV below, so each
  // seal uses a fresh one.
  if (RAND_bytes(bytes(out), static_cast<int>(kNonceSize)) != 1) {
    return fail("settings storage: the random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The cipher is chosen first, then the 12-byte IV length is set, and only then are key and IV
  // given. An OpenSSL failure at any step fails the whole seal, and so does an output length that
  // differs from the plaintext's. GCM adds no padding, so len plus fin must equal the plaintext
  // size.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(out) + kNonceSize + plaintext.size()) != 1) {
    return fail("settings storage: AES-256-GCM encryption failed");
  }
  return out;
}

Result<std::string> openSettings(std::string_view sealed, std::string_view passphrase) {
  Key key;
  if (auto r = deriveKey(passphrase, key); !r) return fail(r.error());
  // Fewer bytes than a nonce is reported as too short. A nonce without a full tag after it is
  // reported as an authentication failure, the same as a wrong key.
  if (sealed.size() < kNonceSize) return fail(ErrStorageFileTooShort());
  if (sealed.size() < kNonceSize + kTagSize) return fail(ErrMessageAuthentication());
  // Also keeps the int casts below in range.
  if (sealed.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail("settings storage: file too large");
  }
  std::string_view nonce = sealed.substr(0, kNonceSize);
  // For a 40-byte file: nonce is bytes 0..11, body 12..23 (12 bytes), tag 24..39.
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // The tag is copied into a string because the tag control call takes a writable pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    // Any partly decrypted text is wiped before the buffer is released.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("settings storage: AES-256-GCM decryption failed");
  }
  // The final call compares the computed tag with the stored one. Only here does a wrong
  // passphrase or an altered byte show, and then the output is wiped and discarded.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ErrMessageAuthentication());
  }
  return out;
}

Result<void> encryptToFile(const std::string& path, std::string_view data, std::string_view passphrase) {
  auto sealed = sealSettings(data, passphrase);
  if (!sealed) return fail(sealed.error());
  return platform::writeFileAtomic(path, *sealed, 0600);
}

Result<std::string> decryptFromFile(const std::string& path, std::string_view passphrase) {
  // The whole file is read in binary mode; a missing or unreadable file fails at the open.
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  if (!in) return fail(errorf("open %s: cannot read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  // Only a hard read error fails here. An empty file passes on to openSettings, which reports it
  // as too short.
  if (in.bad()) return fail(errorf("read %s: failed", path));
  return openSettings(ss.str(), passphrase);
}

// ---------------------------------------------------------------- document

std::string encodeSettingsDocument(const SettingsDocument& d) {
  OJ j = OJ::object();
  j["token"] = d.Token;
  j["pin_code"] = d.PinCode;
  j["first_name"] = d.FirstName;
  j["device_name"] = d.DeviceName;
  j["port"] = d.Port;
  j["all_traffic_through_proxy"] = d.AllTrafficThroughProxy;
  j["enable_system_proxy"] = d.EnableSystemProxy;
  j["set_pac_proxy"] = d.SetPACProxy;
  j["vpn_protocol_selected"] = d.VPNProtocolSelected;
  OJ cols = OJ::array();
  for (const auto& c : d.DomainCollections) {
    OJ o = OJ::object();
    o["name"] = c.Name;
    // An empty list is written as null; the decoder reads null back as an empty list.
    o["domains"] = c.Domains.empty() ? OJ(nullptr) : OJ(c.Domains);
    o["enabled"] = c.Enabled;
    cols.push_back(std::move(o));
  }
  j["domain_collections"] = std::move(cols);
  j["exclude_ru_cidr"] = d.ExcludeRuCidr;
  j["ignore_ygg"] = d.IgnoreYgg;
  j["servers_json"] = d.ServersJson;
  OJ cache = OJ::object();
  // std::map keeps hosts in sorted order, so the same cache always encodes to the same text.
  for (const auto& [host, ip] : d.ServerIPCache) cache[host] = ip;
  j["server_ip_cache"] = std::move(cache);
  // Texts are stored as they are; bytes that are not UTF-8 become U+FFFD
  // rather than failing the save.
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

namespace {

using J = nlohmann::json;

// The message names only the key, never the stored value.
Error shapeError(const std::string& key) {
  return Error(sformat("settings document: %q has the wrong type", key));
}

// A missing or null key leaves out unchanged, so the struct default stays; any non-string value
// fails.
Result<void> getText(const J& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(shapeError(key));
  out = it->get<std::string>();
  return {};
}

Result<void> getBool(const J& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(shapeError(key));
  out = it->get<bool>();
  return {};
}

// Unsigned JSON numbers take their own path because they may exceed int64. For example, 3000000000
// fails, -5 takes the signed path and is kept, and 1.5 fails as a non-integer.
Result<void> getInt(const J& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return fail(shapeError(key));
    out = static_cast<int>(u);
    return {};
  }
  if (!it->is_number_integer()) return fail(shapeError(key));
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return fail(shapeError(key));
  out = static_cast<int>(v);
  return {};
}

}  // namespace

Result<SettingsDocument> decodeSettingsDocument(std::string_view text) {
  // Nesting depth is checked on the raw text before the parser sees it.
  if (auto r = checkJSONDepth(text); !r) return fail(r.error());
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("settings document: not JSON");
  SettingsDocument d;
  // A document that is only null decodes to all defaults.
  if (j.is_null()) return d;
  if (!j.is_object()) return fail("settings document: not a JSON object");
// Returns from decodeSettingsDocument with the helper's error at the first key that fails.
#define SD_TRY(expr)           \
  if (auto r_ = (expr); !r_) { \
    return fail(r_.error());   \
  }
  SD_TRY(getText(j, "token", d.Token));
  SD_TRY(getText(j, "pin_code", d.PinCode));
  SD_TRY(getText(j, "first_name", d.FirstName));
  SD_TRY(getText(j, "device_name", d.DeviceName));
  SD_TRY(getInt(j, "port", d.Port));
  SD_TRY(getBool(j, "all_traffic_through_proxy", d.AllTrafficThroughProxy));
  SD_TRY(getBool(j, "enable_system_proxy", d.EnableSystemProxy));
  SD_TRY(getBool(j, "set_pac_proxy", d.SetPACProxy));
  SD_TRY(getInt(j, "vpn_protocol_selected", d.VPNProtocolSelected));
  if (auto it = j.find("domain_collections"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(shapeError("domain_collections"));
    for (const auto& e : *it) {
      StoredDomainCollection c;
      // A null entry still adds a collection, with empty name, no domains and disabled.
      if (!e.is_null()) {
        if (!e.is_object()) return fail(shapeError("domain_collections"));
        SD_TRY(getText(e, "name", c.Name));
        SD_TRY(getBool(e, "enabled", c.Enabled));
        if (auto dit = e.find("domains"); dit != e.end() && !dit->is_null()) {
          if (!dit->is_array()) return fail(shapeError("domains"));
          for (const auto& s : *dit) {
            // Null entries inside a domain list become empty strings, keeping their position.
            if (s.is_null()) {
              c.Domains.emplace_back();
            } else if (s.is_string()) {
              c.Domains.push_back(s.get<std::string>());
            } else {
              return fail(shapeError("domains"));
            }
          }
        }
      }
      d.DomainCollections.push_back(std::move(c));
    }
  }
  SD_TRY(getBool(j, "exclude_ru_cidr", d.ExcludeRuCidr));
  SD_TRY(getBool(j, "ignore_ygg", d.IgnoreYgg));
  SD_TRY(getText(j, "servers_json", d.ServersJson));
  if (auto it = j.find("server_ip_cache"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(shapeError("server_ip_cache"));
    for (const auto& [host, ip] : it->items()) {
      if (ip.is_null()) {
        // A null address keeps the host, with an empty string as its address.
        d.ServerIPCache[host] = "";
      } else if (ip.is_string()) {
        d.ServerIPCache[host] = ip.get<std::string>();
      } else {
        return fail(shapeError("server_ip_cache"));
      }
    }
  }
#undef SD_TRY
  return d;
}

}  // namespace velmora::settings
