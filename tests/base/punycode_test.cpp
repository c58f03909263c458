#include <gtest/gtest.h>

#include "base/punycode.h"

namespace velmora {

TEST(Punycode, KnownForms) {
  struct Case {
    std::u32string unicode;
    std::string ascii;
  } cases[] = {
      {U"пример", "e1afmkfd"},
      {U"рф", "p1ai"},
      {U"münchen", "mnchen-3ya"},
      {U"bücher", "bcher-kva"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punycodeEncode(c.unicode).value(), c.ascii);
    EXPECT_EQ(punycodeDecode(c.ascii).value(), c.unicode) << c.ascii;
  }
  for (std::u32string s : {U"ПРИМЕР", U"\U0001F600x", U"a\u00e9b\u4e2dc"}) {
    EXPECT_EQ(punycodeDecode(punycodeEncode(s).value()).value(), s);
  }
}

TEST(Punycode, RejectsBadInput) {
  EXPECT_FALSE(decodeUTF8("bad\xff"));
  EXPECT_FALSE(decodeUTF8("\xc0\xaf"));  // overlong '/'
  EXPECT_FALSE(punycodeDecode("a-!"));
  EXPECT_FALSE(punycodeEncodeUTF8("\xed\xa0\x80"));  // surrogate
}

}  // namespace velmora
