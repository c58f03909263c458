/*
 * Checks that domainToASCII turns each non-ASCII label into its xn-- form without changing letter
 * case. It leaves ASCII labels, labels already encoded, empty labels and the empty string as they
 * are, and fails on bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "settings/punycode.h"

using namespace velmora::settings;

TEST(Punycode, KnownLabelsAndDomains) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"München.example", "xn--Mnchen-3ya.example"},  // no case mapping
      {"bücher.de", "xn--bcher-kva.de"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"plain.example", "plain.example"},
      {"xn--p1ai", "xn--p1ai"},
      {"a..b.", "a..b."},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = domainToASCII(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  EXPECT_FALSE(domainToASCII("bad\xff.example"));
}
