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

// Every folder on the way to the token is checked, not only the last: one
// that another user owns or may write, or a link, would let them move the
// folder away and put one of their own in its place. Root's sticky /tmp is
// such a folder only in name: there nobody may move what is not theirs.
TEST_F(ServiceFiles, AdminOnlyFileOnlyBelowFoldersNobodyElseControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders of another user";
  ::chmod(dir_.c_str(), 0755);
  auto folder = [&](const std::string& parent, unsigned mode, uid_t owner) {
    fs::create_directories(dir_ + "/" + parent);
    EXPECT_EQ(::chmod((dir_ + "/" + parent).c_str(), mode), 0);
    EXPECT_EQ(::chown((dir_ + "/" + parent).c_str(), owner, owner), 0);
    return dir_ + "/" + parent + "/velmora";
  };
  fs::create_directories(dir_ + "/real");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  struct Case {
    const char* name;
    std::string folder;
    bool written;
  };
  const Case cases[] = {
      {"root's folders", folder("root/a", 0755, 0), true},
      {"root's sticky folder", folder("sticky", 01777, 0), true},
      {"a folder others may write", folder("open", 0777, 0), false},
      {"a folder its group may write", folder("group", 0775, 0), false},
      {"another user's folder", folder("theirs", 0755, 65534), false},
      {"another user's sticky folder", folder("theirs-sticky", 01777, 65534), false},
      {"a link on the way", dir_ + "/link/velmora", false},
      {"a link further up", dir_ + "/link/a/b/velmora", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = writeAdminOnlyFile(c.folder, "service-token", "secret");
    EXPECT_EQ(static_cast<bool>(r), c.written) << (r ? "" : r.error().message());
    EXPECT_EQ(fs::exists(c.folder + "/service-token"), c.written);
    if (!r) {
      EXPECT_NE(r.error().message().find(dir_), std::string::npos) << r.error().message();
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ + "/real"));
}

// The file is made afresh: a leftover of a killed run that is a hard link to
// another file is removed, never written through.
TEST_F(ServiceFiles, AdminOnlyFileNeverWritesThroughALeftover) {
  const std::string folder = dir_ + "/velmora";
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(writeAdminOnlyFile(folder, "service-token", "first"));
  std::ofstream(victim) << "keep";
  for (const std::string& leftover :
       {"service-token.tmp-" + std::to_string(::getpid()), std::string("service-token")}) {
    SCOPED_TRACE(leftover);
    fs::remove(folder + "/" + leftover);
    ASSERT_EQ(::link(victim.c_str(), (folder + "/" + leftover).c_str()), 0);
    ASSERT_TRUE(writeAdminOnlyFile(folder, "service-token", "second"));
    std::ifstream v(victim), t(folder + "/service-token");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), {}), "keep");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), {}), "second");
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/service-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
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
