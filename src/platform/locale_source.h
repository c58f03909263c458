#pragma once
// Where the operating system keeps the user's language, for the locale
// detection that runs when the environment names none.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

class LocaleSource {
public:
  virtual ~LocaleSource() = default;
  // The user's default locale name as Windows reports it
  // (GetUserDefaultLocaleName); fails on systems without that call.
  virtual Result<std::string> userDefaultLocaleName() = 0;
  // Standard output of a short-lived helper program found on the PATH
  // (the "defaults" tool on macOS).
  virtual Result<std::string> commandOutput(const std::string& program,
                                            const std::vector<std::string>& args) = 0;
  // Contents of a small system file such as /etc/locale.conf.
  virtual Result<std::string> readFile(const std::string& path) = 0;
};

// The binding of the operating system this was built for.
std::shared_ptr<LocaleSource> makeNativeLocaleSource();

}  // namespace velmora::platform
