#pragma once
// The old application's preferences: the service hands its token over
// (GetToken) and deletes them once the client has taken it (DeleteOldPrefs).
// Both methods are the service's; the client names the same folder when it
// asks for them.
#include <cstddef>

namespace velmora::preferences {

inline constexpr const char* kOldAppId = "com.example.Velmora";
// The largest old preferences file the service copies for a caller.
inline constexpr std::size_t kMaxPreferencesFile = 1 << 20;

}  // namespace velmora::preferences
