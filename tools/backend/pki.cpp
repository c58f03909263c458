/*
 * Builds and stores a small certificate authority with OpenSSL. Certificates come from one
 * routine: with no issuer it makes a self-signed authority, with an issuer it makes a server
 * certificate whose subject alternative names come from the given names. An authority is either
 * generated, or loaded from a folder where it is written the first time, with the key file made
 * owner-only before the key goes in. Keys and certificates live in unique_ptrs with OpenSSL free
 * functions as deleters, and leave this code only as PEM text.
 */
#include "backend/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.h"

namespace velmora::backendkit {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes ownership of the memory BIO and frees it. The pointer from BIO_get_mem_data points into
// the BIO's own buffer, so the text is copied into the string before the BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(b);
  return out;
}

std::string certPemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bioText(b);
}

std::string keyPemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

// The context's issuer is the certificate itself when no issuer is given, so self-signed
// extensions such as the "hash" subject key identifier can be worked out. X509_add_ext stores its
// own copy, which is why the built extension is freed right after.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed authority when `issuer` is null, else a server certificate.
Cert makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& cn,
              const std::vector<std::string>& names) {
  // One counter for the whole process, so certificates made in one run get distinct serials. It
  // starts at a random value masked to 24 bits, which leaves a long way to go before the
  // increments reach the limit of a long.
  static std::atomic<long> serial{static_cast<long>(std::random_device{}() & 0xffffff)};
  Cert x(X509_new());
  // X.509 versions count from zero, so 2 marks a version 3 certificate, the version that can carry
  // extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  // Valid from one hour in the past, so a peer whose clock runs a little behind still accepts the
  // certificate. It lasts 30 days, counted as 30 × 86400 seconds.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // A self-signed authority names itself as issuer; a server certificate takes the authority's
  // subject name.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    addExt(x.get(), nullptr, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x.get(), nullptr, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& n : names) {
      asio::error_code ec;
      asio::ip::make_address(n, ec);
      if (!san.empty()) san += ",";
      san += (ec ? "DNS:" : "IP:") + n;
    }
    addExt(x.get(), issuer, NID_basic_constraints, "CA:FALSE");
    addExt(x.get(), issuer, NID_key_usage, "critical,digitalSignature");
    addExt(x.get(), issuer, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(x.get(), issuer, NID_subject_alt_name, san);
  }
  // Signed with the issuer's key, or with the certificate's own key when it is self-signed.
  X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an error naming the path.
Result<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(sformat("cannot read %s", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

struct CertificateAuthority::Impl {
  Key key;
  Cert cert;
};

CertificateAuthority::CertificateAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertificateAuthority::CertificateAuthority(CertificateAuthority&&) noexcept = default;
CertificateAuthority& CertificateAuthority::operator=(CertificateAuthority&&) noexcept = default;
CertificateAuthority::~CertificateAuthority() = default;

CertificateAuthority CertificateAuthority::generate(const std::string& commonName) {
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  impl->cert = makeCert(impl->key.get(), nullptr, nullptr, commonName, {});
  return CertificateAuthority(std::move(impl));
}

// A new authority is made only when ca.pem or ca.key is missing. If just one of the two exists,
// both files are made again and overwritten. When both exist they are loaded and nothing is
// written.
Result<CertificateAuthority> CertificateAuthority::loadOrCreate(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path certPath = fs::path(dir) / kCertFile, keyPath = fs::path(dir) / kKeyFile;
  std::error_code ec;
  if (!fs::exists(certPath, ec) || !fs::exists(keyPath, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(sformat("create %s: %s", dir, ec.message()));
    // A name of its own, so that another authority's certificates never pass
    // for this one's by their issuer name.
    std::mt19937_64 gen{std::random_device{}()};
    // The random number in the common name makes each authority's issuer name differ from any
    // other's.
    auto ca = generate(sformat("Velmora Loopback CA %d", gen()));
    {
      // The key file is private before the key is in it.
      std::ofstream(keyPath, std::ios::binary).close();
      // The key file is created empty and restricted to its owner before the key is written, so
      // the key never sits in a file others can read.
      fs::permissions(keyPath, fs::perms::owner_read | fs::perms::owner_write, ec);
      if (ec) return fail(sformat("protect %s: %s", keyPath.string(), ec.message()));
      std::ofstream(keyPath, std::ios::binary) << keyPemOf(ca.impl_->key.get());
      std::ofstream(certPath, std::ios::binary) << ca.certPem();
    }
    return ca;
  }
  auto certText = readFile(certPath);
  if (!certText) return fail(certText.error());
  auto keyText = readFile(keyPath);
  if (!keyText) return fail(keyText.error());
  auto impl = std::make_unique<Impl>();
  // The memory BIO is a read-only view of the string, so it is freed straight after parsing while
  // the string is still alive.
  BIO* cb = BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size()));
  impl->cert.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size()));
  impl->key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  // Fails when either file does not parse as PEM, for example a key file holding a certificate.
  if (!impl->cert || !impl->key) return fail(sformat("%s: not a certificate and key in PEM form", dir));
  return CertificateAuthority(std::move(impl));
}

// Each call makes a new key pair. The common name is the first name given, or "loopback" when the
// list is empty. The server's main passes the listen hosts first, so the first host becomes the
// common name.
CertKey CertificateAuthority::issue(const std::vector<std::string>& names) const {
  Key k(EVP_EC_gen("P-256"));
  auto c =
      makeCert(k.get(), impl_->cert.get(), impl_->key.get(), names.empty() ? "loopback" : names[0], names);
  return {certPemOf(c.get()), keyPemOf(k.get())};
}

std::string CertificateAuthority::certPem() const {
  return certPemOf(impl_->cert.get());
}

}  // namespace velmora::backendkit
