#include "tlsutils/tlsutils.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "deploy/deploy_config.h"

namespace velmora::tlsutils {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Fn>
void forEachCert(const std::string& pem, Fn fn) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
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

std::size_t CertPool::addPem(const std::string& pem) {
  std::size_t added = 0;
  forEachCert(pem, [&](X509* cert) {
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) return;
    if (PEM_write_bio_X509(out, cert) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(out, &data);
      pem_.append(data, static_cast<std::size_t>(len));
      ++added;
    }
    BIO_free(out);
  });
  count_ += added;
  return added;
}

X509_STORE* CertPool::newStore() const {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  forEachCert(pem_, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
  return store;
}

void CertPool::applyTo(SSL_CTX* ctx) const {
  if (X509_STORE* store = newStore()) SSL_CTX_set_cert_store(ctx, store);  // takes ownership
}

CertPool LoadRootCAs() {
  CertPool pool;
  pool.addPem(readFile(systemBundlePath()));
  // The deployment's own CA (tests, private backends) is trusted beside them.
  const auto cfg = deploy::current();
  if (!cfg->ExtraRootCAFile.empty()) pool.addPem(readFile(cfg->ExtraRootCAFile));
  return pool;
}

}  // namespace velmora::tlsutils
