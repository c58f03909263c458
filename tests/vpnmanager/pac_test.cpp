/*
 * Compares the proxy auto-config text generated for a domain list and port with a literal
 * template, byte for byte, and checks the escaping that keeps each domain inside its script
 * string.
 */
#include <gtest/gtest.h>

#include "vpnmanager/pac.h"

namespace velmora::vpnmanager {
namespace {

// list is spliced in verbatim, so callers pass entries that are already quoted and escaped; port
// fills both proxy entries.
std::string pacWith(const std::string& list, const std::string& port) {
  return "function FindProxyForURL(url, host) {\n"
         "        var socksProxy = \"SOCKS5 127.0.0.1:" +
         port + "; SOCKS 127.0.0.1:" + port +
         "\";\n"
         "        var domains = [" +
         list +
         "];\n"
         "        for (var i = 0; i < domains.length; i++) {\n"
         "            if (shExpMatch(host, domains[i])) {\n"
         "                return socksProxy;\n"
         "            }\n"
         "        }\n"
         "        return \"DIRECT\";\n"
         "    }";
}

TEST(Pac, TwoDomainsByteForByte) {
  std::string got = generatePacFileContent({"example.com", "*.example.org"}, 1080);
  EXPECT_EQ(got, pacWith(R"("example.com", "*.example.org")", "1080"));
  EXPECT_NE(got.back(), '\n');
  // Nine newlines means ten lines, the last being the closing brace with nothing after it.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 9);
}

TEST(Pac, EmptyListMatchesNothing) {
  // An empty list is written as one empty-string entry, not as an empty array.
  EXPECT_EQ(generatePacFileContent({}, 2080), pacWith(R"("")", "2080"));
  EXPECT_NE(generatePacFileContent({}, 2080).find("var domains = [\"\"];"), std::string::npos);
}

TEST(Pac, DomainsCannotLeaveTheirString) {
  std::string hostile = "x.com\"]; return \"PROXY evil:80\"; //";
  std::string got = generatePacFileContent({hostile, "ok.example"}, 1080);
  // The quotes come back backslash-escaped, so the bracket and return stay inside the first string
  // and ok.example is still a separate entry.
  EXPECT_EQ(got, pacWith(R"("x.com\"]; return \"PROXY evil:80\"; //", "ok.example")", "1080"));
}

TEST(Pac, EscapeScriptString) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"*.sub-domain.example", "*.sub-domain.example"},
      {"пример.рф", "пример.рф"},  // valid names are never changed
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"a\x1f\x7f", "a\\u001f\\u007f"},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      {"\xe2\x80\x94", "\xe2\x80\x94"},  // an em dash shares the lead byte and stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeScriptString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::vpnmanager
