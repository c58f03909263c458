/*
 * Accepts a name only when its ASCII conversion succeeds and the result is a host name.
 */
#include "gui/domain_name.h"

#include "base/hostport.h"
#include "base/punycode.h"

namespace velmora::gui {

bool isValidDomain(std::string_view name) {
  auto ascii = domainToASCII(name, ACELabels::MustDecode);
  return ascii && isHostName(*ascii);
}

}  // namespace velmora::gui
