#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"

using namespace velmora;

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
  EXPECT_EQ(sformat("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(sformat("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(sformat("%d", 1, 2), "1%!(EXTRA int=2)");
  EXPECT_EQ(sformat("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(sformat("%q", 'x'), "'x'");
}

TEST(Format, ErrorfWrapsCause) {
  Error root("connection refused");
  Error wrapped = errorf("dial %s: %w", "host:53", root);
  EXPECT_EQ(wrapped.message(), "dial host:53: connection refused");
  EXPECT_TRUE(wrapped.is(root));
  Error outer = errorf("lookup failed: %w", wrapped);
  EXPECT_TRUE(outer.is(root));
  EXPECT_FALSE(outer.is(Error("connection refused")));  // identity, not text
  EXPECT_FALSE(errorf("%v", root).is(root));              // %v does not wrap
}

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
