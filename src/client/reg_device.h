#pragma once
// The device description and hash the client sends when it registers.
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace velmora::client {

// The client's version number as the backend compares it.
inline constexpr double kVersionNumber = 2.802;

struct DeviceModel {
  std::string platform;
  std::string hostId;
  std::string hostName;
  std::optional<Error> err;  // the first failure; the texts are used anyway
};
DeviceModel getDeviceModel(platform::System& system);

// HMAC-SHA256 of `message` under `key`, as 64 lower-case hex digits.
std::string generateHash(const std::string& message, const std::string& key);

struct RegDev {
  std::string regDev;     // "platform:hostId:hostName:2.802"
  std::string hashCheck;  // generateHash(regDev)
  std::string hostName;
  std::optional<Error> err;
};
RegDev getRegDev(platform::System& system, const std::string& registrationHashKey);

}  // namespace velmora::client
