#pragma once
// The pool of trusted root certificates for the backend transports: the
// system's roots plus the deployment's extra bundle, if one is configured.
#include <cstddef>
#include <memory>
#include <string>

typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::tlsutils {

class CertPool {
public:
  CertPool();  // empty

  std::size_t size() const { return count_; }
  // Every certificate as PEM, concatenated (for CURLOPT_CAINFO_BLOB).
  const std::string& pem() const { return pem_; }
  // A new store holding every certificate; the caller owns it.
  X509_STORE* newStore() const;
  // Makes `ctx` trust exactly this pool.
  void applyTo(SSL_CTX* ctx) const;

  // Adds the certificates of a PEM text; returns how many were added.
  std::size_t addPem(const std::string& pem);
  // Adds one DER-encoded certificate; false when it does not parse.
  bool addDer(const std::string& der);

private:
  std::string pem_;
  std::size_t count_ = 0;
};

// The system's trusted roots, plus the certificates of the PEM bundle
// `extraBundle` when one is named (the deployment's own CA); an empty pool
// when nothing can be loaded, so that verification then fails rather than
// the call.
CertPool LoadRootCAs(const std::string& extraBundle = {});

}  // namespace velmora::tlsutils
