#pragma once
// The trust anchors of every TLS connection our HTTP clients and the DNS
// transports make: the root pool, loaded once per client and shared by its
// connections.
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/error.h"

namespace velmora::tlsutils {

using RootStore = std::shared_ptr<X509_STORE>;

// A store holding the root pool: the system's roots plus `extraBundle` (a PEM
// file; empty: none). Never null; an empty store when nothing could be loaded.
RootStore loadRootStore(const std::string& extraBundle = {});

// Makes `ctx` verify peers against `roots` only.
Result<void> installRootCAs(SSL_CTX* ctx, const RootStore& roots);

}  // namespace velmora::tlsutils
