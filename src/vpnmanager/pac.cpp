/*
 * Builds the PAC script text. escapeScriptString makes each domain safe inside a double-quoted
 * script literal, and generatePacFileContent joins the escaped domains into one array literal and
 * formats it with the port into a fixed FindProxyForURL body.
 */
#include "vpnmanager/pac.h"

#include "base/format.h"

namespace velmora::vpnmanager {

std::string escapeScriptString(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 in UTF-8: E2 80 A8 / E2 80 A9.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Bytes from 0x80 up that do not start either separator pass through, so other UTF-8 text is
    // copied byte for byte.
    out += static_cast<char>(c);
  }
  return out;
}

std::string generatePacFileContent(const std::vector<std::string>& domains, int port) {
  std::string joined;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    // The separator closes one literal and opens the next, so a.com and *.b.org become a.com",
    // "*.b.org, and the quotes in the format complete it. With no domains the array holds one
    // empty string.
    if (i > 0) joined += "\", \"";
    joined += escapeScriptString(domains[i]);
  }
  return sformat(
      "function FindProxyForURL(url, host) {\n"
      "        var socksProxy = \"SOCKS5 127.0.0.1:%d; SOCKS 127.0.0.1:%d\";\n"
      "        var domains = [\"%s\"];\n"
      "        for (var i = 0; i < domains.length; i++) {\n"
      "            if (shExpMatch(host, domains[i])) {\n"
      "                return socksProxy;\n"
      "            }\n"
      "        }\n"
      "        return \"DIRECT\";\n"
      "    }",
      port, port, joined);
}

}  // namespace velmora::vpnmanager
