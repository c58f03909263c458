#include "platform/root_certs.h"

namespace velmora::platform {

// The distribution's bundle (ca-certificates) is what OpenSSL loads by
// default; nothing to add.
std::vector<std::string> systemRootCertificates() {
  return {};
}

}  // namespace velmora::platform
