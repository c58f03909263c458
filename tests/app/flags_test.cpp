/*
 * Checks the flag parser against a table of argument lists, the usage text built from the flag
 * specs, and the search for one flag anywhere in the arguments. In Flags.Table, each case gives
 * the expected outcome and the three boolean values. The values are compared only when the outcome
 * is Ok. The table shows that one or two leading dashes are accepted and three are not. It also
 * shows that "--" or the first positional argument ends parsing, and that "=true" and "=false" set
 * a value explicitly.
 */
#include <gtest/gtest.h>

#include "app/flags.h"

using namespace velmora::app;

namespace {
const std::vector<FlagSpec> kSpecs = {
    {"server", "run server"}, {"restart", "restart running server"}, {"version", "print version"}};
}

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    bool server, restart, version;
  };
  using O = FlagParse::Outcome;
  const Case cases[] = {
      {{}, O::Ok, false, false, false},
      {{"-server"}, O::Ok, true, false, false},
      {{"--server"}, O::Ok, true, false, false},
      {{"--version", "-server"}, O::Ok, true, false, true},
      {{"-restart=false", "--server=true"}, O::Ok, true, false, false},
      {{"--server", "positional", "-version"}, O::Ok, true, false, false},
      {{"--", "-version"}, O::Ok, false, false, false},
      {{"-bogus"}, O::Error, false, false, false},
      {{"---server"}, O::Error, false, false, false},
      {{"-server=maybe"}, O::Error, false, false, false},
      {{"-help"}, O::Help, false, false, false},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(kSpecs, c.args);
    ASSERT_EQ(r.outcome, c.outcome) << testing::PrintToString(c.args);
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(r.values["server"], c.server);
    EXPECT_EQ(r.values["restart"], c.restart);
    EXPECT_EQ(r.values["version"], c.version);
  }
  // The error names the flag exactly as it was given, dash included.
  EXPECT_EQ(parseFlags(kSpecs, {"-bogus"}).error, "flag provided but not defined: -bogus");
}

TEST(Flags, UsageText) {
  // Flags are listed sorted by name, not in kSpecs order: restart, server, version.
  EXPECT_EQ(usageText("velmora", kSpecs),
            "Usage of velmora:\n"
            "  -restart\n    \trestart running server\n"
            "  -server\n    \trun server\n"
            "  -version\n    \tprint version\n");
}

// The server flag is found wherever it stands, also where parsing stopped.
TEST(Flags, NamesFlagAnywhere) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--server"}, true},       {{"positional", "-server"}, true},
      {{"--", "--server"}, true}, {{"x", "-server=false"}, true},
      {{"--servers"}, false},     {{"server"}, false},
      {{"---server"}, false},     {{}, false},
  };
  for (const auto& [args, named] : cases) {
    EXPECT_EQ(namesFlag(args, "server"), named) << testing::PrintToString(args);
  }
}
