#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "preferences/preference_store.h"

using namespace velmora;
using preferences::PreferenceStore;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velmora-prefs-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(PreferenceStore, ReadsAnOldApplicationsFileAsItIs) {
  TempDir d;
  auto folder = preferences::preferencesFolder(d.path.string(), "com.example.Velmora");
  fs::create_directories(folder);
  std::ofstream(fs::path(folder) / "preferences.json")
      << R"({"Token":"abc","SSRPort":1081.0,"EnableSystemProxy":true,"DomainCollections":["a","b"],"X":null})";
  auto s = PreferenceStore::open(folder);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->getString("Token"), "abc");
  EXPECT_EQ((*s)->getInt("SSRPort"), 1081);  // stored as floating point
  EXPECT_TRUE((*s)->getBool("EnableSystemProxy"));
  EXPECT_EQ((*s)->getStringList("DomainCollections"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*s)->getString("Missing", "fb"), "fb");
  EXPECT_EQ((*s)->getInt("Token", 7), 7);  // wrong kind gives the fallback
}

TEST(PreferenceStore, WritesThroughAndReopens) {
  TempDir d;
  auto folder = (d.path / "app").string();
  {
    auto s = PreferenceStore::open(folder);
    ASSERT_TRUE(s);
    (*s)->setString("Token", "t");
    (*s)->setInt("tmp", 1);
    (*s)->setStringList("L", {"x"});
    (*s)->setBool("B", true);
    (*s)->remove("B");
    EXPECT_FALSE((*s)->lastWriteError());
  }
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(folder) / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = PreferenceStore::open(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->getString("Token"), "t");
  EXPECT_EQ((*again)->getInt("tmp"), 1);
  EXPECT_FALSE((*again)->contains("B"));
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "preferences.json");  // no temp left
}

TEST(PreferenceStore, MalformedFileIsAnError) {
  TempDir d;
  std::ofstream(d.path / "preferences.json") << "[1,2";
  EXPECT_FALSE(PreferenceStore::open(d.path.string()));
  std::ofstream(d.path / "preferences.json") << "";
  EXPECT_TRUE(PreferenceStore::open(d.path.string()));  // empty file: empty store
}

// Writing back a document nested 200,000 levels deep overflowed the stack, so
// such a file is refused when read, and the lenient open starts afresh.
TEST(PreferenceStore, DeeplyNestedFileIsRefused) {
  TempDir d;
  auto folder = (d.path / "deep").string();
  fs::create_directories(folder);
  std::ofstream(fs::path(folder) / "preferences.json")
      << R"({"Token":"t","x":)" << std::string(200000, '[') << std::string(200000, ']') << "}";
  auto s = PreferenceStore::open(folder);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("JSON nested deeper than 128 levels"), std::string::npos)
      << s.error().message();
  auto lenient = PreferenceStore::openOrEmpty(folder);
  lenient->setString("Token", "new");
  EXPECT_FALSE(lenient->lastWriteError());
  EXPECT_EQ((*PreferenceStore::open(folder))->getString("Token"), "new");
}

// Older writers stored numbers as floating point; one that is no integer of
// the store's range reads as absent.
TEST(PreferenceStore, NumbersOutOfRangeReadAsTheFallback) {
  TempDir d;
  auto folder = (d.path / "numbers").string();
  fs::create_directories(folder);
  std::ofstream(fs::path(folder) / "preferences.json")
      << R"({"big":1e300,"small":-1e300,"huge":18446744073709551615,"edge":-9223372036854775808.0,"f":7.9})";
  auto s = PreferenceStore::open(folder);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->getInt("big", 5), 5);
  EXPECT_EQ((*s)->getInt("small", 5), 5);
  EXPECT_EQ((*s)->getInt("huge", 5), 5);
  EXPECT_EQ((*s)->getInt("edge", 5), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((*s)->getInt("f"), 7);
}

TEST(PreferenceStore, AFileThatIsNotJSONOpensEmptyWhenLenient) {
  TempDir d;
  auto folder = (d.path / "bad").string();
  fs::create_directories(folder);
  std::ofstream(fs::path(folder) / "preferences.json") << "not json {";
  EXPECT_FALSE(PreferenceStore::open(folder));
  auto s = PreferenceStore::openOrEmpty(folder);
  EXPECT_EQ(s->getString("Token"), "");
  s->setString("Token", "t");
  auto again = PreferenceStore::open(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->getString("Token"), "t");
}

// Bytes that are not UTF-8, in a key, a text or a list, are stored as
// U+FFFD: the write succeeds, the rest of the store is kept, and what is read
// back is the same before and after a reopen. The folder's name is not ASCII,
// as a Windows user name often is not.
TEST(PreferenceStore, TextThatIsNotUTF8IsStoredReplaced) {
  TempDir d;
  auto folder = (d.path / "Пользователь" / "app").string();
  const std::string bad = "ab\xff\xc3(";  // a stray byte and a cut-off sequence
  const std::string stored = "ab\xef\xbf\xbd\xef\xbf\xbd(";
  auto s = PreferenceStore::open(folder);
  ASSERT_TRUE(s);
  (*s)->setString("Token", "t");
  (*s)->setString("Name", bad);
  (*s)->setStringList("L", {"ok", bad});
  (*s)->setString("key\xfe", "v");
  EXPECT_FALSE((*s)->lastWriteError());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
    EXPECT_EQ((*s)->getString("Token"), "t");
    EXPECT_EQ((*s)->getString("Name"), stored);
    EXPECT_EQ((*s)->getStringList("L"), (std::vector<std::string>{"ok", stored}));
    EXPECT_EQ((*s)->getString("key\xef\xbf\xbd"), "v");
    s = PreferenceStore::open(folder);
    ASSERT_TRUE(s);
  }
}
