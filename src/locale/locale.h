#pragma once
// The user's language: a locale tag ("ru-RU", "de", "sr-Latn") found in the
// environment or asked of the operating system, and its base language,
// which names the message catalogue.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/locale_source.h"

namespace velmora::locale {

// The process environment variable that holds the platform name
// ("windows", "darwin", "linux"); the entry point sets it at start so
// child processes inherit it.
inline constexpr const char* kPlatformEnv = "__GOOS__";

// A lookup of one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The real process environment.
EnvLookup processEnv();

struct Detected {
  std::string tag;
  std::string base;
  bool operator==(const Detected&) const = default;
};

// A locale tag from raw text such as "ru_RU.UTF-8"; empty when not acceptable.
std::string normalize(std::string_view raw);
// The language part of a tag, lower case.
std::string baseOf(std::string_view tag);

std::string fromEnv(const EnvLookup& env);
std::string fromWindowsAPI(platform::LocaleSource& os);
std::string fromMacDefaults(platform::LocaleSource& os);
std::string fromLinuxLocaleConf(platform::LocaleSource& os);

// First source that yields a tag wins; ("en", "en") when none does.
Detected Detect(const EnvLookup& env, platform::LocaleSource& os);
// The process environment and the native locale source.
Detected Detect();

}  // namespace velmora::locale
