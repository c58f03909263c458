#pragma once

namespace velmora::app {

inline constexpr const char* kAppId = "com.velmora.velmoradesktop";
inline constexpr const char* kAppName = "Velmora";
inline constexpr const char* kVersion = "2.8.2";
inline constexpr int kBuildNumber = 472;

}  // namespace velmora::app
