/*
 * Gathers trusted root certificates into a CertPool, which keeps them as one re-encoded PEM text
 * plus a count. LoadRootCAs reads OpenSSL's default bundle file, then the platform's DER roots,
 * then an optional extra PEM file. Every source goes through addPem or addDer, and both append
 * each parsed certificate via appendPem. newStore and applyTo parse that PEM text again to fill an
 * X509_STORE.
 */
#include "tlsutils/tlsutils.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/utf8_path.h"
#include "platform/root_certs.h"

namespace velmora::tlsutils {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  // An unreadable or missing file yields empty text, which addPem turns into zero certificates.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Fn>
void forEachCert(const std::string& pem, Fn fn) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  // Stops at the first block that does not parse. fn only borrows each certificate, which is freed
  // right after.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    fn(cert);
    X509_free(cert);
  }
  BIO_free(bio);
}

std::string systemBundlePath() {
  // OpenSSL's own override first, as every OpenSSL program honours it.
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

}  // namespace

CertPool::CertPool() = default;

namespace {

// Re-encodes so the pool's PEM holds certificates only, never stray text.
bool appendPem(std::string& pem, X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return false;
  bool ok = PEM_write_bio_X509(out, cert) == 1;
  if (ok) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied before BIO_free.
    long len = BIO_get_mem_data(out, &data);
    pem.append(data, static_cast<std::size_t>(len));
  }
  BIO_free(out);
  return ok;
}

}  // namespace

std::size_t CertPool::addPem(const std::string& pem) {
  std::size_t added = 0;
  forEachCert(pem, [&](X509* cert) {
    if (appendPem(pem_, cert)) ++added;
  });
  count_ += added;
  return added;
}

bool CertPool::addDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return false;
  bool ok = appendPem(pem_, cert);
  X509_free(cert);
  if (ok) ++count_;
  return ok;
}

X509_STORE* CertPool::newStore() const {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // X509_STORE_add_cert takes its own reference, so the X509_free in forEachCert leaves the stored
  // certificate intact.
  forEachCert(pem_, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
  return store;
}

void CertPool::applyTo(SSL_CTX* ctx) const {
  if (X509_STORE* store = newStore()) SSL_CTX_set_cert_store(ctx, store);  // takes ownership
}

CertPool LoadRootCAs(const std::string& extraBundle) {
  CertPool pool;
  pool.addPem(readFile(systemBundlePath()));
  for (const auto& der : platform::systemRootCertificates()) pool.addDer(der);
  // The deployment's own CA (tests, private backends) is trusted beside them.
  if (!extraBundle.empty()) pool.addPem(readFile(extraBundle));
  return pool;
}

}  // namespace velmora::tlsutils
