// The file work that is the same on every system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CopyFile, TruncatesAnExistingLongerFile) {
  std::string tmpl = (fs::temp_directory_path() / "velmora-files-XXXXXX").string();
  std::string top = ::mkdtemp(tmpl.data());
  std::string d = top + "/Пользователь";  // a user name that is not ASCII
  writeText(d + "/src", "short");
  writeText(d + "/dst", "a much longer old content");
  ASSERT_TRUE(CopyFile(d + "/src", d + "/dst"));
  EXPECT_EQ(readText(d + "/dst"), "short");
  auto missing = CopyFile(d + "/none", d + "/dst");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none"), std::string::npos);
  EXPECT_EQ(readText(d + "/dst"), "short");  // a failed open leaves the target alone
  fs::remove_all(top);
}

}  // namespace
}  // namespace velmora::platform
