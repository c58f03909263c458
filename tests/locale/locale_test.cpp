/*
 * Checks how a raw locale string becomes a language tag and its base, the order in which
 * environment variables are consulted, and how Detect falls back to a platform source chosen by
 * the __GOOS__ variable. A fake source records each call it gets, so tests can assert which source
 * was asked. Environments come from maps through envOf, so the real process environment is never
 * read; only the last test touches native programs and files.
 */
#include "locale/locale.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fake/fake_locale_source.h"

namespace velmora::locale {
namespace {

using platform::fake::FakeLocaleSource;

// The map is captured by value, so the lookup outlives the caller's map. An absent name gives
// nullopt, which differs from a present empty value such as LC_ALL="" below.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Normalize, Table) {
  struct Case {
    const char* raw;
    const char* tag;
    const char* base;
  } cases[] = {
      {"ru_RU.UTF-8", "ru-RU", "ru"},
      {"en_us", "en-US", "en"},
      {"de", "de", "de"},
      {"sr_Latn", "sr-Latn", "sr"},
      {"C", "", ""},
      {"POSIX", "", ""},
      {"C.UTF-8", "", ""},
      {"sr_Latn_RS", "", ""},
      {"zh-Hant-TW", "", ""},
      {"  fr_CA.ISO-8859-1@euro \n", "fr-CA", "fr"},
      {"de_DE@euro", "de-DE", "de"},
      {"\"pt_BR\"", "pt-BR", "pt"},
      {"'EN'", "en", "en"},
      {"fil_PH", "fil-PH", "fil"},
      {"es_419", "es-419", "es"},
      {"engl", "", ""},
      {"e", "", ""},
      {"en_U", "", ""},
      {"", "", ""},
  };
  // An empty tag means the raw string was rejected, so baseOf is checked only for accepted ones.
  // For example, "  fr_CA.ISO-8859-1@euro \n" is trimmed and loses its codeset and modifier,
  // giving fr-CA with base fr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto tag = normalize(c.raw);
    EXPECT_EQ(tag, c.tag);
    if (!tag.empty()) {
      EXPECT_EQ(baseOf(tag), c.base);
    }
  }
}

TEST(BaseOf, Table) {
  EXPECT_EQ(baseOf("ru-RU"), "ru");
  EXPECT_EQ(baseOf("PT_br"), "pt");
  EXPECT_EQ(baseOf("DE"), "de");
  EXPECT_EQ(baseOf("-x"), "-x");  // separator first: whole tag
  EXPECT_EQ(baseOf(""), "");
}

TEST(FromEnv, FallsThroughInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* want;
  } cases[] = {
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "ru_RU"}}, "de-DE"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "ru_RU"}}, "fr-FR"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "POSIX"}, {"LANGUAGE", "uk:ru:en"}, {"LANG", "ru_RU"}}, "uk"},
      {{{"LC_ALL", ""}, {"LANGUAGE", "C:ru"}, {"LANG", "it_IT.UTF-8"}}, "it-IT"},
      {{{"LANGUAGE", "pt_BR:pt"}}, "pt-BR"},
      {{{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, ""},
      {{}, ""},
  };
  // LC_ALL, then LC_MESSAGES, then LANGUAGE, then LANG; a value that is C, POSIX or empty is
  // passed over. Within LANGUAGE, uk:ru:en yields uk, but C:ru is passed over in favour of LANG's
  // it-IT.
  for (const auto& c : cases) {
    EXPECT_EQ(fromEnv(envOf(c.vars)), c.want);
  }
}

// A usable tag from the environment returns before the fake is touched, even though it holds a
// Windows locale name.
TEST(Detect, EnvironmentWinsOverThePlatform) {
  FakeLocaleSource os;
  os.localeName = "ru-RU";
  EXPECT_EQ(Detect(envOf({{"LANG", "de_AT.UTF-8"}, {"__GOOS__", "windows"}}), os), (Detected{"de-AT", "de"}));
  EXPECT_TRUE(os.calls.empty());
}

TEST(Detect, WindowsUsesTheUserDefaultLocaleName) {
  struct Case {
    std::optional<std::string> name;
    Detected want;
  } cases[] = {
      {"ru-RU", {"ru-RU", "ru"}},
      {"en-GB", {"en-GB", "en"}},
      {"sr-Latn-RS", {"en", "en"}},  // three parts are rejected
      {std::nullopt, {"en", "en"}},  // the call failed
  };
  // Only localeName is asked; locale.conf is filled but never read. A rejected or absent name
  // falls back to en.
  for (const auto& c : cases) {
    FakeLocaleSource os;
    os.localeName = c.name;
    os.files["/etc/locale.conf"] = "LANG=fr_FR.UTF-8\n";
    EXPECT_EQ(Detect(envOf({{"__GOOS__", "windows"}}), os), c.want);
    EXPECT_EQ(os.calls, std::vector<std::string>{"localeName"});
  }
}

TEST(Detect, MacAsksDefaultsForTheLocaleThenTheLanguages) {
  FakeLocaleSource os;
  os.commands["defaults read -g AppleLocale"] = "ja_JP\n";
  EXPECT_EQ(Detect(envOf({{"__GOOS__", "darwin"}}), os), (Detected{"ja-JP", "ja"}));

  FakeLocaleSource os2;  // AppleLocale missing: first acceptable language
  // C and the three-part zh-Hant-TW are rejected, so nb-NO, the first acceptable entry, wins over
  // the later ru.
  os2.commands["defaults read -g AppleLanguages"] =
      "(\n    \"C\",\n    \"zh-Hant-TW\",\n    \"nb-NO\",\n    ru\n)\n";
  EXPECT_EQ(Detect(envOf({{"__GOOS__", "darwin"}}), os2), (Detected{"nb-NO", "nb"}));
  EXPECT_EQ(os2.calls, (std::vector<std::string>{"run defaults read -g AppleLocale",
                                                 "run defaults read -g AppleLanguages"}));
}

TEST(Detect, LinuxReadsLocaleConf) {
  FakeLocaleSource os;
  // Comments and other keys are skipped, and leading spaces and quotes are stripped. The first
  // LANG that normalizes wins, so ru-RU beats the later de_DE, while C.UTF-8 gives way to es_ES.
  os.files["/etc/locale.conf"] = "# system locale\nLC_TIME=en_GB.UTF-8\n  LANG=\"ru_RU.UTF-8\"\nLANG=de_DE\n";
  EXPECT_EQ(Detect(envOf({{"__GOOS__", "linux"}}), os), (Detected{"ru-RU", "ru"}));

  FakeLocaleSource bad;
  bad.files["/etc/locale.conf"] = "LANG=C.UTF-8\nLANG=es_ES\n";
  EXPECT_EQ(Detect(envOf({{"__GOOS__", "linux"}}), bad), (Detected{"es-ES", "es"}));
}

TEST(Detect, NoPlatformNameMeansNoPlatformSource) {
  FakeLocaleSource os;
  os.localeName = "ru-RU";
  os.files["/etc/locale.conf"] = "LANG=ru_RU\n";
  EXPECT_EQ(Detect(envOf({}), os), (Detected{"en", "en"}));
  EXPECT_TRUE(os.calls.empty());
}

// Real programs are run: both a missing program and one that exits nonzero must come back as
// errors.
TEST(NativeLocaleSource, ReadsFilesAndRunsPrograms) {
  auto os = platform::makeNativeLocaleSource();
  auto out = os->commandOutput("printf", {"%s", "ru_RU"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ru_RU");
  EXPECT_FALSE(os->commandOutput("velmora-no-such-program", {}));
  EXPECT_FALSE(os->commandOutput("false", {}));
  EXPECT_FALSE(os->readFile("/nonexistent/locale.conf"));
  EXPECT_FALSE(os->userDefaultLocaleName());
}

}  // namespace
}  // namespace velmora::locale
