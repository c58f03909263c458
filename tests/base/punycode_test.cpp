#include <gtest/gtest.h>

#include <idn2.h>

#include <memory>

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

namespace velmora {

TEST(DomainToASCII, KnownLabelsAndDomains) {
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

TEST(DomainToASCII, ACELabelsMustDecodeOnlyWhenAsked) {
  EXPECT_EQ(domainToASCII("xn--a-!.example").value(), "xn--a-!.example");
  EXPECT_FALSE(domainToASCII("xn--a-!.example", ACELabels::MustDecode));
  EXPECT_FALSE(domainToASCII("XN--a-!.example", ACELabels::MustDecode));
  EXPECT_EQ(domainToASCII("XN--P1AI.xn--e1afmkfd", ACELabels::MustDecode).value(), "XN--P1AI.xn--e1afmkfd");
}

// The names of the domain lists and domain checks, against libidn2's IDNA2008
// conversion: where IDNA2008 takes a name unchanged (lower case, no symbols)
// both must give the same ASCII form; where it maps or refuses, ours keeps the
// plain Punycode the lists and the check need.
TEST(DomainToASCII, AgreesWithLibidn2WhereIDNA2008TakesTheNameAsItIs) {
  struct Case {
    const char* name;
    const char* ours;     // expected from domainToASCII
    bool idna2008Agrees;  // libidn2 (no UTS#46 mapping) gives the same
  };
  const Case cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai", true},
      {"münchen.de", "xn--mnchen-3ya.de", true},
      {"bücher.de", "xn--bcher-kva.de", true},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah", true},
      {"a.example", "a.example", true},
      {"xn--p1ai", "xn--p1ai", true},
      {"München.example", "xn--Mnchen-3ya.example", false},  // IDNA2008: upper case disallowed
      {"ПРИМЕР.РФ", "xn--h0afmkfd.xn--s0ai", false},
      {"\xF0\x9F\x98\x80x.example", "xn--x-iv3s.example", false},  // emoji disallowed
  };
  for (const auto& c : cases) {
    auto ours = domainToASCII(c.name);
    ASSERT_TRUE(ours) << c.name;
    EXPECT_EQ(*ours, c.ours) << c.name;
    char* theirs = nullptr;
    int rc = idn2_to_ascii_8z(c.name, &theirs, IDN2_NO_TR46);
    std::unique_ptr<char, decltype(&idn2_free)> owned(theirs, idn2_free);
    if (c.idna2008Agrees) {
      ASSERT_EQ(rc, IDN2_OK) << c.name << ": " << idn2_strerror(rc);
      EXPECT_EQ(*ours, theirs) << c.name;
    } else {
      EXPECT_TRUE(rc != IDN2_OK || *ours != theirs) << c.name;
    }
  }
}

}  // namespace velmora
