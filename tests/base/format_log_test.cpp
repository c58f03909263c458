/*
 * Pins down the text that the formatting and logging layer produces. The tests cover sformat's
 * quoting, verbs, flags and the %!… markers it writes inline instead of failing. They also cover
 * errorf's %w chaining, sprint's spacing and which records the leveled and plain loggers hand to a
 * sink. The log tests restore the sink and level before asserting, and the death tests run each
 * fatal call in a child process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"

using namespace velmora;

// %#q uses backquotes unless the text holds a backquote or a byte %q escapes other than a tab or a
// valid non-ASCII character, and then it falls back to the double-quoted %q form.
TEST(Format, QuoteTable) {
  struct Case {
    std::string in, q, sharpQ;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\"", "`plain`"},
      {"", "\"\"", "``"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "`a\"b\\c`"},
      {"tab\there", "\"tab\\there\"", "`tab\there`"},
      {"line\nbreak", "\"line\\nbreak\"", "\"line\\nbreak\""},
      {"has`tick", "\"has`tick\"", "\"has`tick\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\"", "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\"", "\"\\x7f\""},
      {"привет", "\"привет\"", "`привет`"},
      {"\xff", "\"\\xff\"", "\"\\xff\""},
      {"\u00a0", "\"\\u00a0\"", "`\u00a0`"},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\"", "\"\\a\\b\\f\\r\\v\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sformat("%q", c.in), c.q) << c.in;
    EXPECT_EQ(sformat("%#q", c.in), c.sharpQ) << c.in;
  }
}

// %v on a double prints no trailing zeros and switches to exponent form for large magnitudes:
// 1234567.0 gives 1.234567e+06, but 100.0 gives 100.
TEST(Format, VerbsAndDiagnostics) {
  EXPECT_EQ(sformat("%s:%d:%v", "a", 42, 2.802), "a:42:2.802");
  EXPECT_EQ(sformat("%v %v %v", true, -3, 1e21), "true -3 1e+21");
  EXPECT_EQ(sformat("%v", 1234567.0), "1.234567e+06");
  EXPECT_EQ(sformat("%v", 0.0001), "0.0001");
  EXPECT_EQ(sformat("%v", 100.0), "100");
  EXPECT_EQ(sformat("%5d|%-4s|%04d", 42, "ab", 7), "   42|ab  |0007");
  EXPECT_EQ(sformat("%x %X", std::string("\x01\xab"), 255), "01ab FF");
  EXPECT_EQ(sformat("%.2f", 3.14159), "3.14");
  EXPECT_EQ(sformat("100%%"), "100%");
  // A mismatched, missing or surplus argument is written inline as %!d(type=value), %!d(MISSING)
  // or %!(EXTRA type=value), so the call still returns text.
  EXPECT_EQ(sformat("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(sformat("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(sformat("%d", 1, 2), "1%!(EXTRA int=2)");
  EXPECT_EQ(sformat("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(sformat("%q", 'x'), "'x'");
}

// Format strings are fixed in our code, but the formatter must stay safe for
// any verb: absurd widths and precisions follow Go's rules (a number past a
// million is a malformed verb), and floats never come out truncated.
TEST(Format, AbsurdWidthsPrecisionsAndFloats) {
  const std::int64_t intMin = std::numeric_limits<std::int64_t>::min();
  const std::string e300 =
      "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137508044786404"
      "3704"
      "443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970"
      "799945"
      "081119038967640880074652742780142494579258788820056842838115669472196386865459400540160";
  // A width or precision past a million makes the verb malformed, so it prints %!(NOVERB) and its
  // argument turns into an EXTRA.
  EXPECT_EQ(sformat("%777777767776d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  EXPECT_EQ(sformat("%.99999999f|", 1.0), "%!(NOVERB)%!(EXTRA float64=1)");
  // An out-of-range * width prints %!(BADWIDTH), and the verb then formats the next argument
  // unpadded. A negative width that is in range pads on the right, so -3 gives "5  |".
  EXPECT_EQ(sformat("%*d", intMin, 5), "%!(BADWIDTH)5");
  EXPECT_EQ(sformat("%*d|", 2000000000, 5), "%!(BADWIDTH)5|");
  EXPECT_EQ(sformat("%*d|", -3, 5), "5  |");
  // A negative * precision prints %!(BADPREC), and %f keeps its default six digits.
  EXPECT_EQ(sformat("%.*f", -1, 2.5), "%!(BADPREC)2.500000");
  EXPECT_EQ(sformat("%.*f", std::uint64_t{2}, 2.5), "2.50");
  EXPECT_EQ(sformat("%*d"), "%!(BADWIDTH)%!d(MISSING)");
  EXPECT_EQ(sformat("%1000000d", 7).size(), 1000000u);
  EXPECT_EQ(sformat("%f", 1e300), e300 + ".000000");
  EXPECT_EQ(sformat("%f", -1e300), "-" + e300 + ".000000");
  EXPECT_EQ(sformat("%.70f", 0.5), "0.5" + std::string(69, '0'));
  EXPECT_EQ(sformat("%.80e", 1.0), "1." + std::string(80, '0') + "e+00");
  EXPECT_EQ(sformat("%.100g", 1.0), "1");
  EXPECT_EQ(sformat("%.100g", 0.1), "0.1000000000000000055511151231257827021181583404541015625");
  EXPECT_EQ(sformat("%.3g", 1e300), "1e+300");
  EXPECT_EQ(sformat("%c|%c", -1, 0xD800), "\uFFFD|\uFFFD");
}

TEST(Format, ErrorfWrapsCause) {
  Error root("connection refused");
  // %w inserts the cause's message and links the cause, and is() follows those links across two
  // wraps.
  Error wrapped = errorf("dial %s: %w", "host:53", root);
  EXPECT_EQ(wrapped.message(), "dial host:53: connection refused");
  EXPECT_TRUE(wrapped.is(root));
  Error outer = errorf("lookup failed: %w", wrapped);
  EXPECT_TRUE(outer.is(root));
  EXPECT_FALSE(outer.is(Error("connection refused")));  // identity, not text
  EXPECT_FALSE(errorf("%v", root).is(root));              // %v does not wrap
}

// sprint puts a blank only between two neighbours that are both non-strings. An Error counts as a
// non-string, hence "e 5".
TEST(Format, SprintJoinsNonTextNeighboursWithBlank) {
  EXPECT_EQ(sprint("a", "b"), "ab");
  EXPECT_EQ(sprint(1, 2), "1 2");
  EXPECT_EQ(sprint("port", 8080), "port8080");
  EXPECT_EQ(sprint(1, "x", 2, 3, "y"), "1x2 3y");
  EXPECT_EQ(sprint(Error("e"), 5), "e 5");
}

TEST(Log, ThresholdAndRecordText) {
  std::vector<std::string> lines;
  logging::setSink([&](std::string_view l) { lines.emplace_back(l); });
  logging::setLevel(logging::Level::Info);
  logging::info("Running as", " server");
  logging::debug("hidden");
  logging::errorf("code %d", 5);
  logging::setLevel(logging::Level::Panic);
  logging::error("hidden too");
  // The defaults are restored before the ASSERT below, so a failure cannot leave behind a sink
  // that points at this test's local vector.
  logging::setSink(nullptr);
  logging::setLevel(logging::Level::Info);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=info msg=\"Running as server\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=error msg=\"code 5\""), std::string::npos) << lines[1];
}

TEST(Log, PlainLoggerPrefixAndDate) {
  std::string got;
  stdlog::setSink([&](std::string_view l) { got = l; });
  stdlog::setPrefix("[wg0] ");
  stdlog::printf("routes %d", 3);
  stdlog::setPrefix("");
  stdlog::setSink(nullptr);
  ASSERT_GT(got.size(), 26u);
  EXPECT_EQ(got.substr(0, 6), "[wg0] ");
  EXPECT_EQ(got[10], '/');  // YYYY/MM/DD
  EXPECT_EQ(got.substr(got.size() - 9), "routes 3\n");
}

// fatal still exits with status 1 when the Panic level filters its record out. The second case
// also checks that the message reaches stderr.
TEST(LogDeathTest, FatalEndsWithStatusOneEvenWhenHidden) {
  EXPECT_EXIT(
      {
        logging::setLevel(logging::Level::Panic);
        logging::fatal("boom");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        logging::setLevel(logging::Level::Info);
        logging::fatalf("boom %d", 2);
      },
      ::testing::ExitedWithCode(1), "boom 2");
}
