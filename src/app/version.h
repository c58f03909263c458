#pragma once

namespace velmora::app {

inline constexpr const char* kAppId = "com.velmora.velmoradesktop";
inline constexpr const char* kAppName = "Velmora";
inline constexpr const char* kVersion = "2.8.2";
inline constexpr int kBuildNumber = 472;
// Registered with the GUI toolkit together with the values above.
inline constexpr const char* kIconResource = "logo.png";
inline constexpr bool kReleaseBuild = false;

}  // namespace velmora::app
