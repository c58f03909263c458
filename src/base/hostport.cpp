#include "base/hostport.h"

namespace velmora {

bool splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    return true;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos || hostport.find(':') != colon) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return true;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace velmora
