/*
 * Gathers the platform name, host ID and host name, joins them with the version into the
 * registration string, and signs it with HMAC-SHA256.
 */
#include "client/reg_device.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/format.h"

namespace velmora::client {

DeviceModel getDeviceModel(platform::System& system) {
  DeviceModel m;
  m.platform = system.platformName();
  auto id = system.hostId();
  // A failed host ID leaves it empty; the first of the two errors is the one kept.
  if (id) {
    m.hostId = *id;
  } else {
    m.err = id.error();
  }
  auto name = system.hostName();
  if (name) {
    m.hostName = *name;
  } else if (!m.err) {
    m.err = name.error();
  }
  return m;
}

std::string generateHash(const std::string& message, const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // E.g. byte 0x3F becomes "3f"; 32 bytes give 64 digits.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 0xf];
  }
  return out;
}

RegDev getRegDev(platform::System& system, const std::string& registrationHashKey) {
  auto m = getDeviceModel(system);
  RegDev r;
  // A failed host name still yields "linux:abc::2.802".
  r.regDev = sformat("%s:%s:%s:%v", m.platform, m.hostId, m.hostName, kVersionNumber);
  r.hashCheck = generateHash(r.regDev, registrationHashKey);
  r.hostName = m.hostName;
  r.err = m.err;
  return r;
}

}  // namespace velmora::client
