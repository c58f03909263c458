#include "gui/domain_name.h"

#include <gtest/gtest.h>

#include "base/punycode.h"
#include "gui/domain_entry.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {
namespace {

std::string label(size_t n) {
  return std::string(n, 'a');
}

TEST(IsValidDomain, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"EXAMPLE.COM", true},
      {"Sub-1.Example.org", true},
      {"localhost", true},
      {"123.example", true},
      {"example.com.", false},
      {".example.com", false},
      {"example..com", false},
      {"", false},
      {".", false},
      {label(63) + ".com", true},
      {label(64) + ".com", false},
      {"-example.com", false},
      {"example-.com", false},
      {"ex--ample.com", true},
      {"exa_mple.com", false},
      {"exa mple.com", false},
      {"*.example.com", false},
      {"пример.рф", true},   // xn--e1afmkfd.xn--p1ai
      {"ПРИМЕР.РФ", true},   // case is kept, still a valid form
      {"münchen.de", true},  // xn--mnchen-3ya.de
      {"xn--e1afmkfd.xn--p1ai", true},
      {"xn--.com", false},              // ends with a hyphen
      {"xn--$$$.com", false},           // not Punycode
      {"xn--99999999999a.com", false},  // decodes past the code point range
      {"caf\xc3", false},               // truncated UTF-8
      {"\xed\xa0\x80.com", false},      // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidDomain(c.name), c.valid) << c.name;
  }
}

TEST(IsValidDomain, LengthOfTheASCIIForm) {
  // 4 labels of 63 and dots: 255 characters; one of 61 instead: 253.
  std::string n253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  ASSERT_EQ(n253.size(), 253u);
  EXPECT_TRUE(isValidDomain(n253));
  EXPECT_FALSE(isValidDomain(n253 + "a"));
  // Under 253 characters in Unicode, over 253 in its ASCII form.
  std::u32string letters = U"абвгдежзийклмнопрстуфхцчшщъыьэюя";
  std::string cyr = "абвгдежзийклмнопрстуфхцчшщъыьэюя";
  std::string unicodeName = cyr;
  for (int i = 0; i < 5; ++i) unicodeName += "." + cyr;
  ASSERT_LT(letters.size() * 6 + 5, 253u);
  EXPECT_GT(domainToASCII(unicodeName)->size(), 253u);
  EXPECT_FALSE(isValidDomain(unicodeName));
}

TEST(DomainToASCII, KeepsCaseAndEncodesNonASCIILabels) {
  EXPECT_EQ(domainToASCII("пример.рф").value(), "xn--e1afmkfd.xn--p1ai");
  // Letter case is not folded: upper-case letters encode differently.
  EXPECT_NE(domainToASCII("ПРИМЕР.рф").value(), "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(domainToASCII("Example.COM").value(), "Example.COM");
}

TEST(DomainLines, FirstBadNonEmptyLineFails) {
  EXPECT_TRUE(validateDomainLines(""));
  EXPECT_TRUE(validateDomainLines("\n\n"));
  EXPECT_TRUE(validateDomainLines("example.com\n\nпример.рф\n"));
  auto bad = validateDomainLines("example.com\nnot a domain\nexample.org");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), i18nutil::T("domainsMustBeValid"));
  EXPECT_NE(bad.error().message(), "domainsMustBeValid");
  EXPECT_FALSE(validateDomainLines("example.com\r\n"));  // a stray CR is not part of a name
}

}  // namespace
}  // namespace velmora::gui
