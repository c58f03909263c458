#include "platform/uapi_fields.h"

#include <map>

#include "base/format.h"

namespace velmora::platform {

Result<std::string> withoutNeutralAmneziaFields(const std::string& uapi, const std::string& deviceName) {
  static const std::map<std::string, std::string> neutral = {{"jc", "0"}, {"jmin", "0"}, {"jmax", "0"},
                                                             {"s1", "0"}, {"s2", "0"},   {"h1", "1"},
                                                             {"h2", "2"}, {"h3", "3"},   {"h4", "4"}};
  std::string out;
  std::size_t pos = 0;
  // A last line without a newline still gains one in the output.
  while (pos < uapi.size()) {
    auto nl = uapi.find('\n', pos);
    if (nl == std::string::npos) nl = uapi.size();
    std::string line = uapi.substr(pos, nl - pos);
    pos = nl + 1;
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      auto it = neutral.find(line.substr(0, eq));
      if (it != neutral.end()) {
        // E.g. "h1=1" is dropped, while "h1=5" fails.
        if (line.substr(eq + 1) == it->second) continue;
        return fail(
            sformat("%s cannot obfuscate the tunnel: the configuration sets the AmneziaWG field %s, "
                    "which needs an AmneziaWG device; refusing to run the tunnel without it",
                    deviceName, line));
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace velmora::platform
