#pragma once
// Where the client finds its message catalogue and tray icons.
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace velmora::app {

// "Resources" beside the running executable, made absolute; the
// deployment's ResourcesDir when it names one. An installed copy in
// <prefix>/bin has none beside it and keeps them in <prefix>/share/velmora.
Result<std::string> getResourcePath(platform::System& system, const std::string& resourcesDir);

}  // namespace velmora::app
