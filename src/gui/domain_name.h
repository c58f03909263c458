#pragma once
// Domain-name checks for the lists of proxied domains the user types in.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::gui {

// The ASCII form of a name: labels with non-ASCII characters become
// "xn--" + Punycode, "xn--" labels must decode; nothing else is mapped and
// letter case is kept.
Result<std::string> domainToASCII(std::string_view name);

// A host name of letters, digits and inner hyphens, judged by its ASCII form.
bool isValidDomain(std::string_view name);

}  // namespace velmora::gui
