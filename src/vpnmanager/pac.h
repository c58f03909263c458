#pragma once
#include <string>
#include <vector>

namespace velmora::vpnmanager {

// The PAC script that sends the named hosts (shExpMatch patterns) to the
// local SOCKS port and everything else DIRECT. Each domain is written as a
// script string literal, so a name from outside cannot end the literal and
// add code; valid domain names come out unchanged.
std::string generatePacFileContent(const std::vector<std::string>& domains, int port);

// `s` with the characters that may not stand bare inside a double-quoted
// script string escaped: quote, backslash, control characters, and the two
// Unicode line separators that older script engines end a line at.
std::string escapeScriptString(const std::string& s);

}  // namespace velmora::vpnmanager
