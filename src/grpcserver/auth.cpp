/*
 * Builds the paths of the service token file, makes new tokens and reads stored ones, and checks
 * an authorization value against the token. A token is 32 random bytes written as 64 lower-case
 * hex characters. Reading trims surrounding white space, so a file written with a trailing newline
 * gives back the bare token. bearerMatches builds the expected value with bearerValue, so both
 * sides share one "Bearer " prefix.
 */
#include "grpcserver/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace velmora::grpcserver {

namespace fs = std::filesystem;

std::string velmoraConfigFolder(const std::string& userConfigDir) {
  return (fs::path(userConfigDir) / kVelmoraFolderName).string();
}

std::string serviceTokenPath(const std::string& userConfigDir) {
  return (fs::path(velmoraConfigFolder(userConfigDir)) / kTokenFileName).string();
}

Result<std::string> newServiceToken() {
  unsigned char raw[32];
  // RAND_bytes returns 1 only on success; any other result leaves no token.
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("service token: no random bytes");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof raw * 2);
  for (unsigned char b : raw) {
    // High nibble first, so the byte 0xa3 becomes "a3".
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  // Wipes the raw bytes on the stack; the hex string returned still holds the token.
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

Result<std::string> readServiceToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("open %s: cannot read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // A file with nothing but white space counts as empty; "ab12\n" gives b = 0, e = 3 and the token
  // "ab12".
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return fail(errorf("%s: empty", path));
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string bearerValue(const std::string& token) {
  return "Bearer " + token;
}

bool bearerMatches(std::string_view value, const std::string& token) {
  // An empty token matches nothing, not even the bare "Bearer " value.
  if (token.empty()) return false;
  std::string want = bearerValue(token);
  // CRYPTO_memcmp needs equal lengths, so lengths are compared first; a mismatch reveals only the
  // length.
  if (value.size() != want.size()) return false;
  return CRYPTO_memcmp(value.data(), want.data(), want.size()) == 0;
}

}  // namespace velmora::grpcserver
