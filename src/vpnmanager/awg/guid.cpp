/*
 * Derives an adapter GUID that stays the same for the same tunnel. It hashes, with BLAKE2s-256, a
 * fixed label, the NFC-normalized name, the interface's public key, and each peer's public key
 * with its allowed networks. Peers and networks are sorted first, and variable-length items carry
 * a length prefix. So the result does not depend on their order in the file, and adjacent items
 * cannot run together.
 */
#include "vpnmanager/awg/guid.h"

#include <openssl/evp.h>
#include <uninorm.h>
#include <unistr.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/log.h"

namespace velmora::awg {

namespace {

// Fixed forever: changing it would give every existing tunnel a new adapter.
constexpr char kLabel[] = "Velmora tunnel adapter GUID: name, keys, allowed nets 1";
// Pins the label's length, so a change that alters it fails to compile.
static_assert(sizeof kLabel - 1 == 55);

// Normalizes to NFC so that composed and decomposed spellings of one name give one GUID;
// u8_normalize returns a malloc'd buffer, released with free.
std::string nfc(const std::string& s) {
  std::size_t len = 0;
  auto* out =
      u8_normalize(UNINORM_NFC, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), nullptr, &len);
  if (!out) return s;  // not UTF-8: hashed as it is
  std::string r(reinterpret_cast<const char*>(out), len);
  std::free(out);
  return r;
}

class Hasher {
public:
  Hasher() : ctx_(EVP_MD_CTX_new()), md_(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr)) {
    EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  ~Hasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  void bytes(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Lengths are written as 4 little-endian bytes; one that does not fit in 32 bits ends the
  // process.
  void u32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) logging::fatal("length out of bounds");
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    bytes(le, 4);
  }
  void text(const std::string& s) {
    u32(s.size());
    bytes(s.data(), s.size());
  }
  std::array<std::uint8_t, 32> digest() {
    std::array<std::uint8_t, 32> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

private:
  EVP_MD_CTX* ctx_;
  EVP_MD* md_;
};

}  // namespace

platform::AdapterGUID deterministicGUID(const Config& conf) {
  Hasher h;
  h.bytes(kLabel, sizeof kLabel - 1);
  h.text(nfc(conf.Name));
  const Key pub = publicKeyOf(conf.Interface.PrivateKey);
  h.bytes(pub.data(), pub.size());

  std::vector<const PeerSection*> peers;
  for (const auto& p : conf.Peers) peers.push_back(&p);
  // std::array compares element by element, so peers are ordered by public key as unsigned bytes.
  std::sort(peers.begin(), peers.end(), [](auto* a, auto* b) { return a->PublicKey < b->PublicKey; });
  h.u32(peers.size());
  for (const auto* p : peers) {
    h.bytes(p->PublicKey.data(), p->PublicKey.size());
    auto nets = p->AllowedIPs;
    std::sort(nets.begin(), nets.end(), [](const IPPrefix& a, const IPPrefix& b) {
      if (a.addr.size() != b.addr.size()) return a.addr.size() < b.addr.size();
      if (a.bits != b.bits) return a.bits < b.bits;
      return std::lexicographical_compare(a.addr.bytes.begin(), a.addr.bytes.begin() + a.addr.size(),
                                          b.addr.bytes.begin(), b.addr.bytes.begin() + b.addr.size());
    });
    h.u32(nets.size());
    for (const auto& n : nets) h.text(nfc(n.str()));
  }
  auto d = h.digest();
  return platform::AdapterGUID::fromBytes(d.data());
}

}  // namespace velmora::awg
