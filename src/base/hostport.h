#pragma once
// "host:port" text as addresses are written everywhere: IPv6 hosts in
// brackets.
#include <string>
#include <string_view>

namespace velmora {

// Splits "host:port" / "[v6]:port"; false when the text has no port or is a
// bare IPv6 address without brackets.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port);
// "1.2.3.4:53" / "[::1]:53": brackets around any host holding a colon.
std::string joinHostPort(const std::string& host, const std::string& port);
// An ASCII host name: dot-separated labels of letters, digits and hyphens,
// none starting or ending with a hyphen, at most 63 characters a label and
// 253 in all. Such a name can never be read as an option or a path.
bool isHostName(std::string_view name);

}  // namespace velmora
