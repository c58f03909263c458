/*
 * Finds the absolute folder of the client's resources: the given folder, or else Resources beside
 * the executable, falling back to ../share/velmora/Resources when only that one exists.
 */
#include "app/resources.h"

#include <filesystem>

#include "base/log.h"
#include "base/utf8_path.h"

namespace velmora::app {

namespace fs = std::filesystem;

Result<std::string> getResourcePath(platform::System& system, const std::string& resourcesDir) {
  fs::path dir;
  if (!resourcesDir.empty()) {
    dir = pathFromUTF8(resourcesDir);
  } else {
    auto exe = system.executablePath();
    if (!exe) {
      logging::error("Could not find executable file", exe.error());
      return fail(exe.error());
    }
    const fs::path exeDir = pathFromUTF8(*exe).parent_path();
    dir = exeDir / "Resources";
    std::error_code ec;
    // The fallback is taken only when the folder beside the executable is missing and the shared
    // one exists; a filesystem error counts as missing.
    if (auto shared = (exeDir / ".." / "share" / "velmora" / "Resources").lexically_normal();
        !fs::is_directory(dir, ec) && fs::is_directory(shared, ec)) {
      dir = shared;
    }
  }
  std::error_code ec;
  auto abs = fs::absolute(dir, ec);
  if (ec) {
    logging::error("Could not get absolute path:", ec.message());
    return fail(ec.message());
  }
  return pathToUTF8(abs);
}

}  // namespace velmora::app
