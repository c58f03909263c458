#pragma once
// "host:port" text as addresses are written everywhere: IPv6 hosts in
// brackets.
#include <string>

namespace velmora {

// Splits "host:port" / "[v6]:port"; false when the text has no port or is a
// bare IPv6 address without brackets.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port);
// "1.2.3.4:53" / "[::1]:53": brackets around any host holding a colon.
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace velmora
