#pragma once
// The client mode of the executable: single instance, message catalogue,
// local service client, settings, window, tray and the client's tasks, then
// the GUI loop until the user quits from the tray.
#include <memory>
#include <string>

#include "deploy/deploy_config.h"
#include "platform/platform.h"

namespace velmora::app {

struct ClientStart {
  platform::Platform platform;
  std::shared_ptr<const deploy::DeploymentConfig> deploy;
  // Where a service started otherwise keeps its token.
  std::string serviceTokenFolder;
  // For the GUI toolkit (argc must outlive the application).
  int& argc;
  char** argv;
};

// The process's exit status. A build without the GUI has no client and
// returns kNoClientStatus (sysexits' EX_UNAVAILABLE) at once.
int runClient(const ClientStart& start);
inline constexpr int kNoClientStatus = 69;

}  // namespace velmora::app
