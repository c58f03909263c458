#pragma once
// A small certificate authority for loopback peers: it issues server
// certificates for DNS names and IP addresses, and can be kept in a folder so
// a client is told to trust it once (the deployment's ExtraRootCAFile).
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::backendkit {

struct CertKey {
  std::string certPem;
  std::string keyPem;
};

class CertificateAuthority {
public:
  // A new authority (P-256) with this common name, valid for 30 days.
  static CertificateAuthority generate(const std::string& commonName);
  // The authority kept in `dir` as "ca.pem" and "ca.key" (owner-only);
  // made and written there first when the folder holds none.
  static Result<CertificateAuthority> loadOrCreate(const std::string& dir);

  CertificateAuthority(CertificateAuthority&&) noexcept;
  CertificateAuthority& operator=(CertificateAuthority&&) noexcept;
  ~CertificateAuthority();

  // A server certificate (P-256) whose subject alternative names are
  // `names`: IP addresses as IP entries, everything else as DNS entries.
  CertKey issue(const std::vector<std::string>& names) const;
  std::string certPem() const;

  static constexpr const char* kCertFile = "ca.pem";
  static constexpr const char* kKeyFile = "ca.key";

private:
  struct Impl;
  explicit CertificateAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::backendkit
