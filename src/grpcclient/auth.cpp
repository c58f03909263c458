/*
 * Creates, stores and checks the random token shared by the service and its clients, and derives
 * per-call proofs and credentials from it. Tokens and nonces are OpenSSL random bytes written as
 * lower-case hex. ensureClientToken reuses the client's token file, or writes a fresh token
 * atomically with mode 0600 into a private folder. serviceProof and clientCredential are both
 * HMAC-SHA256 under the token, kept apart by different labels, and sameSecret compares such values
 * in constant time.
 */
#include "grpcclient/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/utf8_path.h"
#include "platform/files.h"

namespace velmora::grpcclient {

namespace {

// Each byte yields two digits, high nibble first: 0xA5 becomes "a5".
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

Result<std::string> randomHex(size_t bytes) {
  // The stack buffer caps requests at 32 bytes, and larger ones fail. The raw bytes are wiped once
  // they are encoded.
  unsigned char raw[32];
  if (bytes > sizeof raw || RAND_bytes(raw, static_cast<int>(bytes)) != 1) return fail("no random bytes");
  std::string out = hex(raw, bytes);
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

bool isLowerHex(std::string_view s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// HMAC-SHA256 under the token of a label and the given parts, as hex. The
// labels keep the service's proofs and the client's credentials apart.
std::string mac(const std::string& token, std::string_view label,
                std::initializer_list<std::string_view> parts) {
  // The label comes first, then each part on its own line: "velmora service
  // proof\n<clientNonce>\n<serviceNonce>".
  std::string msg(label);
  for (auto p : parts) {
    msg += '\n';
    msg += p;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len)) {
    // An HMAC failure yields an empty string, which sameSecret never reports as equal to anything.
    return {};
  }
  return hex(out, len);
}

}  // namespace

std::string velmoraConfigFolder(const std::string& userConfigDir) {
  return pathToUTF8(pathFromUTF8(userConfigDir) / kVelmoraFolderName);
}

std::string serviceTokenPath(const std::string& userConfigDir) {
  return pathToUTF8(pathFromUTF8(velmoraConfigFolder(userConfigDir)) / kTokenFileName);
}

std::vector<std::string> localServiceTokenFiles(const std::string& userConfigDir,
                                                const std::string& serviceTokenFolder) {
  std::vector<std::string> out;
  // Empty arguments are left out, so the list holds zero, one or two paths.
  if (!userConfigDir.empty()) out.push_back(serviceTokenPath(userConfigDir));
  if (!serviceTokenFolder.empty())
    out.push_back(pathToUTF8(pathFromUTF8(serviceTokenFolder) / kTokenFileName));
  return out;
}

Result<std::string> newServiceToken() {
  auto t = randomHex(32);
  if (!t) return fail(errorf("service token: %w", t.error()));
  return t;
}

bool isServiceToken(std::string_view text) {
  return isLowerHex(text, 64, 64);
}

Result<std::string> readServiceToken(const std::string& path) {
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  if (!in) return fail(errorf("open %s: cannot read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  // Leading and trailing white space is trimmed, such as the newline ensureClientToken writes. A
  // file holding only white space trims to "" and fails the check.
  std::string t = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  if (!isServiceToken(t)) return fail(errorf("%s: not a service token", path));
  return t;
}

Result<std::string> ensureClientToken(const std::string& userConfigDir) {
  const std::string path = serviceTokenPath(userConfigDir);
  // A valid existing token is reused. Any read failure, including a malformed file, leads to a new
  // token written over the same path.
  if (auto t = readServiceToken(path)) return t;
  auto t = newServiceToken();
  if (!t) return t;
  if (auto r = platform::makePrivateDirs(velmoraConfigFolder(userConfigDir)); !r) return fail(r.error());
  if (auto r = platform::writeFileAtomic(path, *t + "\n", 0600); !r) return fail(r.error());
  return t;
}

std::string newNonce() {
  // value_or turns a random failure into an empty nonce, which isNonce rejects and proven()
  // refuses.
  return randomHex(16).value_or("");
}

bool isNonce(std::string_view text) {
  // Accepts 32 to 128 hex digits: the 32 that newNonce makes, and longer nonces from the service.
  return isLowerHex(text, 32, 128);
}

std::string serviceProof(const std::string& token, std::string_view clientNonce,
                         std::string_view serviceNonce) {
  return mac(token, "velmora service proof", {clientNonce, serviceNonce});
}

std::string clientCredential(const std::string& token, std::string_view serviceNonce) {
  return "Velmora " + mac(token, "velmora client credential", {serviceNonce});
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Inputs that are empty or of different lengths are unequal at once. Only equal lengths reach
  // CRYPTO_memcmp, so the time taken hides where the bytes differ, not the length.
  if (a.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::grpcclient
