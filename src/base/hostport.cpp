/*
 * Splits and joins "host:port" text and checks ASCII host names. splitHostPort handles a bracketed
 * IPv6 host separately and otherwise demands exactly one colon. isHostName walks the name one
 * dot-separated label at a time through hostLabel, so a leading, trailing or doubled dot gives an
 * empty label and fails.
 */
#include "base/hostport.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr std::size_t kMaxName = 253, kMaxLabel = 63;

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hostLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabel || !alnum(l.front()) || !alnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return alnum(c) || c == '-'; });
}

}  // namespace

bool splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" or "[::1]x53" is
    // refused; an empty port ("[::1]:") or empty host ("[]:53") still passes.
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    return true;
  }
  auto colon = hostport.rfind(':');
  // rfind and find differ whenever there are two or more colons, so "::1:53" is refused instead of
  // being split at its last colon.
  if (colon == std::string::npos || hostport.find(':') != colon) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return true;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (std::size_t start = 0;;) {
    const auto dot = name.find('.', start);
    if (!hostLabel(
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace velmora
