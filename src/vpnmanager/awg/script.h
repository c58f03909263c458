#pragma once
// The tunnel's PreUp/PostUp/PostDown lines. They run as the service (with
// full rights), so they run only where the administrator has allowed them.
#include <string>

#include "base/error.h"
#include "platform/tunnel_device.h"

namespace velmora::awg {

// ERROR_GENERIC_COMMAND_FAILED (14109): a script ended with a non-zero status.
const Error& ErrGenericCommandFailed();

Result<void> runScriptCommand(platform::ScriptHost& host, const std::string& command,
                              const std::string& interfaceName);

}  // namespace velmora::awg
