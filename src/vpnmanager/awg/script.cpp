/*
 * Runs one tunnel hook line through the ScriptHost, passing the tunnel name in
 * AMNEZIAWG_TUNNEL_NAME and logging each output line. An empty line or a disabled host counts as
 * success, and a launch error is passed through.
 */
#include "vpnmanager/awg/script.h"

#include "base/log.h"

namespace velmora::awg {

const Error& ErrGenericCommandFailed() {
  static const Error e("The command failed.");
  return e;
}

Result<void> runScriptCommand(platform::ScriptHost& host, const std::string& command,
                              const std::string& interfaceName) {
  if (command.empty()) return {};
  if (!host.allowed()) {
    stdlog::printf("Skipping execution of script, because dangerous script execution is safely disabled: %#q",
                   command);
    return {};
  }
  stdlog::printf("Executing: %#q", command);
  auto code = host.run(command, {"AMNEZIAWG_TUNNEL_NAME=" + interfaceName},
                       [](const std::string& line) { stdlog::printf("cmd> %s", line); });
  if (!code) return fail(code.error());
  // A zero status is success; any other status is logged and replaced by the generic error.
  if (*code != 0) {
    stdlog::printf("Command error exit status: %d", *code);
    return fail(ErrGenericCommandFailed());
  }
  return {};
}

}  // namespace velmora::awg
