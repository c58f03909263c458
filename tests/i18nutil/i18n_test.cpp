/*
 * Tests message localisation: fill substitutes {Name} placeholders, Bundle parses flat YAML text
 * maps, T looks up through a global Localizer, and LoadLocalizer picks a catalogue from a locales
 * directory. T falls back to the id and logs a warning when lookup or filling fails. LoadLocalizer
 * falls back to English when the language is not shipped. The shipped en and ru catalogues are
 * checked against every id in kIds, and ids in kNamedValue must really use their placeholder. The
 * localizer set with SetLocalizer is global, so the T test resets it to nullptr before ending.
 */
#include "i18nutil/i18n.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace velmora::i18nutil {
namespace {

namespace fs = std::filesystem;

// Every message id the client looks up.
const std::vector<std::string> kIds = {"collection",
                                       "collectionName",
                                       "connectProxyFirst",
                                       "connecting",
                                       "connectionType",
                                       "couldNotConnect",
                                       "createCollection",
                                       "createDomainCollection",
                                       "defaultAdditionalStatus",
                                       "deleteCollection",
                                       "deleteCollectionConfirm",
                                       "disconnect",
                                       "disconnected",
                                       "disconnecting",
                                       "domainCollecting",
                                       "domainCollectionSearch",
                                       "domainCollectionStateDefaultProxyOn",
                                       "domainCollectionStateNoDefaultProxyOn",
                                       "domainCollectionStateProxyOff",
                                       "domainListIsEmpty",
                                       "domains",
                                       "domainsMustBeValid",
                                       "domainsWillBeAdded",
                                       "editCollection",
                                       "editingCollection",
                                       "enterProxyDomains",
                                       "error",
                                       "excludeRuServices",
                                       "exit",
                                       "ignoreMeshApi",
                                       "inputServiceName",
                                       "internetChecking",
                                       "loadingServers",
                                       "login",
                                       "logout",
                                       "logoutConfirm",
                                       "newVersion",
                                       "noconnections",
                                       "openapp",
                                       "pinCode",
                                       "pressLoginToStart",
                                       "proxyAllTraffic",
                                       "proxySettings",
                                       "save",
                                       "saveCollection",
                                       "saveCollectionConfirm",
                                       "search",
                                       "sendPin",
                                       "sessionExpiredMsg",
                                       "sessionExpiredTitle",
                                       "settings",
                                       "setupSystemProxy",
                                       "startDomainCollection",
                                       "stopDomainCollection",
                                       "systemProxySettings",
                                       "telegramBot",
                                       "trafficRoutingRules",
                                       "vpnoff",
                                       "vpnon"};

// Ids whose text shows a value supplied by the caller.
const std::map<std::string, std::string> kNamedValue = {
    {"pinCode", "PinCode"},
    {"editCollection", "Name"},
    {"deleteCollectionConfirm", "Name"},
    {"saveCollectionConfirm", "Name"},
    {"domainCollectionStateDefaultProxyOn", "Port"},
    {"domainCollectionStateNoDefaultProxyOn", "Port"},
};

// Sets the log level to Warning and installs a sink that stores each line; the destructor removes
// the sink again.
class LogCapture {
public:
  LogCapture() {
    logging::setLevel(logging::Level::Warning);
    logging::setSink([this](std::string_view line) {
      // The lock lets lines() read while the sink appends.
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::setSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class TempDir {
public:
  // Named after the process id and the current test name so different tests and runs use different
  // directories; creates the locales subfolder.
  TempDir() {
    path_ = fs::temp_directory_path() / ("velmora-i18n-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path_ / "locales");
  }
  // Removes the whole tree, including any catalogues written.
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  // Writes locales/<lang>.yaml, the layout LoadLocalizer reads.
  void write(const std::string& lang, const std::string& text) {
    std::ofstream(path_ / "locales" / (lang + ".yaml")) << text;
  }

private:
  fs::path path_;
};

TEST(Fill, Table) {
  // Port is a number and is substituted as its text, 1080; Empty substitutes nothing.
  NamedValues vals{{"Name", "Work"}, {"Port", 1080}, {"Empty", ""}};
  struct Case {
    const char* text;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"plain text", "plain text"},
      {"Edit {Name}", "Edit Work"},
      {"{Name}:{Port}{Empty}!", "Work:1080!"},
      {"{{literal}} {Name}", "{literal} Work"},
      {"{Missing}", nullptr},
      {"open {Name", nullptr},
      {"stray } brace", nullptr},
      {"{}", nullptr},
      {"{bad name}", nullptr},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = fill(c.text, vals);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST(Bundle, RejectsCataloguesThatAreNotFlatTextMaps) {
  Bundle b;
  // Quoted values are accepted, and 'y: z' is read as the single text "y: z".
  EXPECT_TRUE(b.addMessages("en", "a: \"x\"\nb: 'y: z'\n"));
  EXPECT_EQ(b.messages("en")->at("b"), "y: z");
  // Nested maps, top-level lists, malformed YAML and a missing file are all rejected.
  EXPECT_FALSE(b.addMessages("en", "a: {other: x}\n"));
  EXPECT_FALSE(b.addMessages("en", "- a\n- b\n"));
  EXPECT_FALSE(b.addMessages("en", "a: [unclosed\n"));
  EXPECT_FALSE(b.loadMessageFile("/nonexistent/locales/en.yaml"));
}

TEST(T, LooksUpFillsAndFallsBackToTheId) {
  auto bundle = std::make_shared<Bundle>();
  ASSERT_TRUE(bundle->addMessages("ru", "hello: \"Привет, {Name}!\"\nport: \"Порт {Port}\"\n"));
  SetLocalizer(std::make_shared<Localizer>(bundle, "ru"));
  LogCapture log;

  EXPECT_EQ(T("hello", {{"Name", "Анна"}}), "Привет, Анна!");
  EXPECT_EQ(T("port", {{"Port", 1080}}), "Порт 1080");
  // Successful lookups log nothing.
  EXPECT_TRUE(log.lines().empty());

  // An unknown id comes back unchanged and logs one line.
  EXPECT_EQ(T("missingId"), "missingId");
  EXPECT_EQ(T("hello"), "hello");  // the named value was not supplied
  auto lines = log.lines();
  // Exactly two lines: one for the missing id and one for the unfilled placeholder.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Error localisation for 'missingId': message "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Error localisation for 'hello': "), std::string::npos) << lines[1];

  SetLocalizer(nullptr);
  // With no localizer installed, T returns the id.
  EXPECT_EQ(T("hello"), "hello");
}

TEST(LoadLocalizer, UnshippedLanguageFallsBackToEnglish) {
  TempDir dir;
  dir.write("en", "login: Log in\n");
  dir.write("ru", "login: Войти\n");
  LogCapture log;

  auto ru = LoadLocalizer(dir.str(), "ru");
  ASSERT_TRUE(ru) << ru.error().message();
  EXPECT_EQ((*ru)->Localize("login").value(), "Войти");

  // An unshipped code, a path-like code, an upper-case code and an empty code each give the
  // English catalogue.
  for (const char* base : {"de", "../en", "EN", ""}) {
    auto l = LoadLocalizer(dir.str(), base);
    ASSERT_TRUE(l) << base << ": " << l.error().message();
    EXPECT_EQ((*l)->language(), "en");
    EXPECT_EQ((*l)->Localize("login").value(), "Log in");
  }
}

TEST(LoadLocalizer, BrokenOrMissingCataloguesAreErrors) {
  TempDir dir;
  dir.write("ru", "login: [\n");
  EXPECT_FALSE(LoadLocalizer(dir.str(), "ru"));  // present but invalid: no silent fallback
  EXPECT_FALSE(LoadLocalizer(dir.str(), "de"));  // and no English to fall back on
}

TEST(ShippedCatalogues, HoldEveryIdAndFillTheirNamedValues) {
  // One value for every placeholder name used; Port as a number checks numeric formatting too.
  NamedValues all{{"PinCode", "123456"}, {"Name", "Work"}, {"Port", 1080}};
  for (const char* lang : {"en", "ru"}) {
    SCOPED_TRACE(lang);
    auto l = LoadLocalizer(VELMORA_RESOURCES_DIR, lang);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ((*l)->language(), lang);
    for (const auto& id : kIds) {
      SCOPED_TRACE(id);
      auto text = (*l)->Localize(id, all);
      ASSERT_TRUE(text) << text.error().message();
      // Each id must exist and give non-empty text in both languages.
      EXPECT_FALSE(text->empty());
      if (auto nv = kNamedValue.find(id); nv != kNamedValue.end()) {
        // The supplied value, e.g. "Work" for Name, must appear in the filled text.
        EXPECT_NE(text->find(all.at(nv->second).text()), std::string::npos) << *text;
        EXPECT_FALSE((*l)->Localize(id, {}));  // the value really is referenced
      }
    }
  }
}

}  // namespace
}  // namespace velmora::i18nutil
