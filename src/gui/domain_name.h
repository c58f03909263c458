#pragma once
// Domain-name checks for the lists of proxied domains the user types in.
#include <string_view>

namespace velmora::gui {

// A host name of letters, digits and inner hyphens, judged by its ASCII form.
bool isValidDomain(std::string_view name);

}  // namespace velmora::gui
