/*
 * Copies the raw encoded bytes of every certificate in the ROOT system store into a list of
 * strings, returning an empty list when the store cannot be opened.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

#include "platform/root_certs.h"

namespace velmora::platform {

std::vector<std::string> systemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  PCCERT_CONTEXT cert = nullptr;
  // Passing the previous context back to CertEnumCertificatesInStore frees it, and the loop ends
  // when nullptr comes back, so no context is left to free.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace velmora::platform
