/*
 * Turns the pool from LoadRootCAs into a shared X509_STORE and installs that store into SSL
 * contexts.
 */
#include "tlsutils/roots.h"

#include <openssl/x509.h>

#include "tlsutils/tlsutils.h"

namespace velmora::tlsutils {

RootStore loadRootStore(const std::string& extraBundle) {
  X509_STORE* s = LoadRootCAs(extraBundle).newStore();
  if (!s) s = X509_STORE_new();
  return RootStore(s, [](X509_STORE* p) { X509_STORE_free(p); });
}

Result<void> installRootCAs(SSL_CTX* ctx, const RootStore& roots) {
  if (!roots) return fail("tls: no root certificate pool");
  // set1 adds a reference, so the context and every RootStore copy share one store.
  SSL_CTX_set1_cert_store(ctx, roots.get());
  return {};
}

}  // namespace velmora::tlsutils
