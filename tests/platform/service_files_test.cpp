// Files the elevated service leaves for the user who started it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/service_files.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class EnvGuard {
public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

class ServiceFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-sf-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    pkexec_.unset();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  EnvGuard xdg_{"XDG_CONFIG_HOME"}, home_{"HOME"}, pkexec_{"PKEXEC_UID"};
};

TEST_F(ServiceFiles, ConfigDirFollowsXdgThenHome) {
  xdg_.set(dir_ + "/xdg");
  home_.set(dir_ + "/home");
  EXPECT_EQ(launchingUserConfigDir().value_or(""), dir_ + "/xdg");
  xdg_.set("relative/ignored");
  EXPECT_EQ(launchingUserConfigDir().value_or(""), dir_ + "/home/.config");
}

TEST_F(ServiceFiles, WritesOwnerOnlyFileInNewFolders) {
  std::string folder = dir_ + "/a/b/velmora";
  ASSERT_TRUE(writeLaunchingUserFile(folder, "service-token", "first"));
  ASSERT_TRUE(writeLaunchingUserFile(folder, "service-token", "second"));
  std::ifstream in(folder + "/service-token");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "second");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/service-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(syncFile(folder + "/service-token"));
  EXPECT_FALSE(syncFile(folder + "/missing"));
}

// Elevated by pkexec: the file is written as the invoking user, so it is
// theirs, and a folder they may not write stays untouched.
TEST_F(ServiceFiles, UnderPkexecActsAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  pkexec_.set(std::to_string(nobody));
  std::string theirs = dir_ + "/theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(writeLaunchingUserFile(theirs + "/velmora", "service-token", "x"));
  struct stat st {};
  ASSERT_EQ(::stat((theirs + "/velmora/service-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  ASSERT_EQ(::stat((theirs + "/velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);

  std::string rootOnly = dir_ + "/root-only";
  fs::create_directory(rootOnly);
  ::chmod(rootOnly.c_str(), 0700);
  EXPECT_FALSE(writeLaunchingUserFile(rootOnly, "service-token", "x"));
  EXPECT_FALSE(fs::exists(rootOnly + "/service-token"));
  // The thread acts as root again afterwards.
  pkexec_.unset();
  EXPECT_TRUE(writeLaunchingUserFile(rootOnly, "after", "x"));
}

}  // namespace
}  // namespace velmora::platform
