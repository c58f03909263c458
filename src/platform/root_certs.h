#pragma once
#include <string>
#include <vector>

namespace velmora::platform {

// Trusted roots that the OS keeps outside OpenSSL's default bundle, each
// DER-encoded: the Windows "ROOT" certificate store. Empty on Linux, where
// OpenSSL's default bundle is the system's trust store itself. The trust
// store (tlsutils) is their only reader; everything else asks it.
std::vector<std::string> systemRootCertificates();

}  // namespace velmora::platform
