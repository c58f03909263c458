#pragma once
// Caller authentication of the local service. The service makes a random
// token at start and leaves it in the launching user's Velmora folder with
// owner-only access; clients send it as "authorization: Bearer <hex>" on
// every call, and the service refuses any call without it.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::grpcserver {

inline constexpr const char* kTokenFileName = "service-token";
inline constexpr const char* kVelmoraFolderName = "velmora";
inline constexpr const char* kAuthorizationKey = "authorization";

// <userConfigDir>/velmora: the folder of "settings.dat".
std::string velmoraConfigFolder(const std::string& userConfigDir);
std::string serviceTokenPath(const std::string& userConfigDir);

// 32 random bytes as lower-case hex.
Result<std::string> newServiceToken();
// The token in a token file, surrounding white space removed.
Result<std::string> readServiceToken(const std::string& path);

std::string bearerValue(const std::string& token);
// True when `value` is exactly "Bearer <token>", compared in constant time.
bool bearerMatches(std::string_view value, const std::string& token);

}  // namespace velmora::grpcserver
