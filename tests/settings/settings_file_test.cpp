/*
 * Exercises the sealed settings file and the settings document codec. A sealed file holds a nonce,
 * then the ciphertext, then a tag. openSettings and decryptFromFile read it, encryptToFile writes
 * it, and storagePath makes the 0700 folder it lives in. The document tests fix the exact encoded
 * text and which JSON shapes decode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "settings/settings_file.h"
#include "settings_test_util.h"

using namespace velmora;
using namespace velmora::settings;
using velmora::testing::kTestPassphrase;
using velmora::testing::TempConfigDir;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Reads two hex digits at a time. A trailing odd digit is dropped, because the loop needs both i
// and i+1 in range.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Keeps only the permission bits so they can be compared with 0600 and 0700. A failed stat is
// reported as a test failure and yields 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace

TEST(SettingsFile, ReadsAFileSealedElsewhere) {
  // nonce 00..0b, AES-256-GCM under SHA-256 of the passphrase, made by an independent implementation.
  const std::string sealed = unhex(
      "000102030405060708090a0bd384b2707ecbe21bb4eb6e9321138b761b1ea6d29d23bcf60326e1e385c9d9b3ed4bf581eae5dd"
      "6b7e");
  auto plain = openSettings(sealed, velmora::testing::kTestPassphrase);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, R"({"token":"t","port":1080})");
  // A wrong passphrase must surface as an authentication error, not as any other kind of failure.
  EXPECT_TRUE(openSettings(sealed, "another passphrase").error().is(ErrMessageAuthentication()));
}

TEST(SettingsFile, TwoWritesDifferAndBothDecrypt) {
  TempConfigDir dir;
  auto path = storagePath(dir.path.string());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.settingsFile());
  EXPECT_EQ(modeOf((dir.path / "velmora").string()), 0700u);

  const std::string doc = R"({"token":"secret-token"})";
  ASSERT_TRUE(encryptToFile(*path, doc, kTestPassphrase));
  std::string first = readAll(*path);
  EXPECT_EQ(modeOf(*path), 0600u);
  ASSERT_TRUE(encryptToFile(*path, doc, kTestPassphrase));
  std::string second = readAll(*path);
  // Sealing adds no padding: for this 24-byte document the file is kNonceSize + 24 + kTagSize
  // bytes.
  EXPECT_EQ(first.size(), kNonceSize + doc.size() + kTagSize);
  // Each write draws a fresh nonce, so two seals of the same text differ. Putting the first file
  // back below shows the older seal still opens.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("secret-token"), std::string::npos);
  EXPECT_EQ(*decryptFromFile(*path, kTestPassphrase), doc);
  writeAll(*path, first);
  EXPECT_EQ(*decryptFromFile(*path, kTestPassphrase), doc);
}

TEST(SettingsFile, ShortDamagedAndMissingFilesFail) {
  TempConfigDir dir;
  auto path = *storagePath(dir.path.string());

  // Eleven bytes fail the length check before any decryption. Twelve pass it and fail only
  // authentication, so the length boundary lies between them.
  writeAll(path, std::string(11, 'x'));
  auto r = decryptFromFile(path, kTestPassphrase);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStorageFileTooShort()));
  EXPECT_EQ(r.error().message(), "storage file is too short");

  writeAll(path, std::string(12, 'x'));
  EXPECT_TRUE(decryptFromFile(path, kTestPassphrase).error().is(ErrMessageAuthentication()));

  ASSERT_TRUE(encryptToFile(path, R"({"a":1})", kTestPassphrase));
  const std::string good = readAll(path);
  // The low bit of every byte is flipped in turn, nonce and tag included, and each time the file
  // must fail authentication rather than yield altered text.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    writeAll(path, bad);
    EXPECT_TRUE(decryptFromFile(path, kTestPassphrase).error().is(ErrMessageAuthentication())) << "byte " << i;
  }
  EXPECT_FALSE(decryptFromFile((dir.path / "missing.dat").string(), kTestPassphrase));
}

TEST(SettingsFile, StoragePathFailsWhenTheFolderCannotBeMade) {
  TempConfigDir dir;
  // A plain file where the velmora folder belongs stops storagePath from making it, and an empty
  // base folder is refused as well.
  writeAll((dir.path / "velmora").string(), "a file where the folder belongs");
  EXPECT_FALSE(storagePath(dir.path.string()));
  EXPECT_FALSE(storagePath(""));
}

TEST(SettingsDocument, KeysInOrderAndEmptyContainers) {
  SettingsDocument d;
  d.Port = 1080;
  // A collection with no domains encodes its list as null. Further down, an empty collection list
  // encodes as [] and an empty cache as {}, and both must decode back to empty containers.
  d.DomainCollections.push_back({"Empty", {}, true});
  std::string text = encodeSettingsDocument(d);
  EXPECT_EQ(
      text,
      R"({"token":"","pin_code":"","first_name":"","device_name":"","port":1080,)"
      R"("all_traffic_through_proxy":false,"enable_system_proxy":false,"set_pac_proxy":false,)"
      R"("vpn_protocol_selected":0,"domain_collections":[{"name":"Empty","domains":null,"enabled":true}],)"
      R"("exclude_ru_cidr":false,"ignore_ygg":false,"servers_json":"","server_ip_cache":{}})");
  d.DomainCollections.clear();
  auto back = decodeSettingsDocument(encodeSettingsDocument(d));
  ASSERT_TRUE(back);
  EXPECT_NE(encodeSettingsDocument(d).find(R"("domain_collections":[])"), std::string::npos);
  EXPECT_TRUE(back->DomainCollections.empty());
  EXPECT_TRUE(back->ServerIPCache.empty());
}

TEST(SettingsDocument, Decoding) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Missing keys, unknown keys and a null cache are accepted. A value of the wrong kind, a
  // fractional port, or a document that is not an object fails the whole decode.
  const Case cases[] = {
      {"null cache", R"({"server_ip_cache":null,"port":7})", true},
      {"missing keys", R"({})", true},
      {"unknown keys", R"({"future":[1,2]})", true},
      {"string port", R"({"port":"1080"})", false},
      {"fractional port", R"({"port":1080.5})", false},
      {"array document", R"([])", false},
      {"cache of numbers", R"({"server_ip_cache":{"a":1}})", false},
      {"collections not a list", R"({"domain_collections":{}})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeSettingsDocument(c.json).has_value(), c.ok) << c.name;
  // Nesting past 128 levels is refused with a fixed message, even inside a key the decoder would
  // otherwise ignore.
  auto deep =
      decodeSettingsDocument(R"({"future":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 128 levels");
  auto d = decodeSettingsDocument(
      R"({"port":7,"domain_collections":[{"name":"Domain-collection_W","domains":["a"],"enabled":true}],)"
      R"("server_ip_cache":{"h.example":"192.0.2.1"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Port, 7);
  EXPECT_EQ(d->DomainCollections.at(0).Name, "Domain-collection_W");
  EXPECT_EQ(d->ServerIPCache.at("h.example"), "192.0.2.1");
}
