// The elevated service's own token file, and the file work it does on behalf
// of the user who launched it.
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
  EnvGuard pkexec_{"PKEXEC_UID"};
};

TEST_F(ServiceFiles, AdminOnlyFileInNewFoldersAndNeverInAnotherOnesFolder) {
  std::string folder = dir_ + "/a/b/velmora";
  ASSERT_TRUE(writeAdminOnlyFile(folder, "service-token", "first"));
  ASSERT_TRUE(writeAdminOnlyFile(folder, "service-token", "second"));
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

  // A folder others may write into, or a link planted in its place.
  std::string open = dir_ + "/open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_FALSE(writeAdminOnlyFile(open, "service-token", "x"));
  fs::create_directory_symlink(folder, dir_ + "/link");
  EXPECT_FALSE(writeAdminOnlyFile(dir_ + "/link", "service-token", "x"));
  EXPECT_FALSE(fs::exists(open + "/service-token"));
}

// Elevated by pkexec: the work runs as the invoking user, so what it makes
// is theirs and a folder they may not enter stays out of reach.
TEST_F(ServiceFiles, UnderPkexecWorkRunsAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  pkexec_.set(std::to_string(nobody));
  std::string theirs = dir_ + "/theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  ::chmod(dir_.c_str(), 0755);
  auto write = [](const std::string& path) {
    return [path]() -> Result<void> {
      if (!std::ofstream(path)) return fail("cannot create " + path);
      return {};
    };
  };
  ASSERT_TRUE(asLaunchingUser(theirs, write(theirs + "/made")));
  struct stat st {};
  ASSERT_EQ(::stat((theirs + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);

  std::string rootOnly = dir_ + "/root-only";
  fs::create_directory(rootOnly);
  ::chmod(rootOnly.c_str(), 0700);
  EXPECT_FALSE(asLaunchingUser(rootOnly, write(rootOnly + "/made")));
  EXPECT_FALSE(fs::exists(rootOnly + "/made"));
  // The thread acts as root again afterwards.
  EXPECT_TRUE(write(rootOnly + "/after")());
  // Not elevated on anyone's behalf: the work runs as the process itself.
  pkexec_.unset();
  EXPECT_TRUE(asLaunchingUser(rootOnly, write(rootOnly + "/own")));
}

}  // namespace
}  // namespace velmora::platform
