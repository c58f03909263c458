#pragma once
// The Windows networking bindings, shared by the IP Helper and tunnel files.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/ip_helper.h"

namespace velmora::platform::windowsos {

std::shared_ptr<IpHelper> makeIpHelper();
std::shared_ptr<NameResolver> makeResolver();
// Runs a program of the system folder without a console window and waits for
// it; a non-zero exit code is an error. Ends it when ctx ends.
Result<void> runHidden(const std::wstring& program, const std::wstring& commandLine,
                       const Context& ctx = Context::background());

}  // namespace velmora::platform::windowsos
