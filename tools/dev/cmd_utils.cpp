// Process-entry subcommands: run the client's single-instance start on its
// own, so two copies can be watched meeting each other.
#include <iostream>
#include <string>

#include "dev/dev_command.h"
#include "platform/platform.h"
#include "utils/instance.h"

namespace velmora::dev {
namespace {

Registrar singleInstanceCmd(
    {"single-instance", "[PIPE]",
     "takes the lock \"Velmora\" and the show-signal pipe like a client; prints \"ready\", then \"show\" per "
     "signal, until standard input closes",
     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
       if (args.size() > 1) return fail("usage: velmora-dev single-instance [PIPE]");
       std::string pipe = args.empty() ? utils::kShowSignalPipe : args[0];
       auto p = platform::makeNativePlatform();
       auto lock = utils::LockSingleInstance(p, utils::exitProcess, pipe);
       auto task = utils::CheckRunningIstace(
           p, pipe, [&io] { io.out << "show" << std::endl; }, utils::exitProcess);
       io.out << "ready" << std::endl;
       std::string line;
       while (std::getline(io.in, line)) {
       }
       task.reset();
       if (lock) lock->unlock();
       return {};
     }});

}  // namespace
}  // namespace velmora::dev
