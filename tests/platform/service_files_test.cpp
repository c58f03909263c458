// The elevated service's own token file, and the file work it does on behalf
// of the user who launched it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/service_files.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class ServiceFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-sf-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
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

// A loopback connection whose calling end belongs to another account: a
// child drops to `uid` and connects; the caller is its end, as the service
// would see it.
class ForeignCaller {
public:
  explicit ForeignCaller(uid_t uid) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    caller_.localPort = ntohs(a.sin_port);
    child_ = ::fork();
    if (child_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
      char c;
      [[maybe_unused]] auto n = ::read(fd, &c, 1);  // until the test ends
      ::_exit(0);
    }
    sockaddr_in peer{};
    len = sizeof peer;
    conn_ = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    caller_.peer = "ipv4:" + std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  }
  ~ForeignCaller() {
    if (conn_ >= 0) ::close(conn_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::close(listener_);
  }
  bool ok() const { return conn_ >= 0; }
  const LoopbackCaller& caller() const { return caller_; }

private:
  int listener_ = -1, conn_ = -1;
  pid_t child_ = -1;
  LoopbackCaller caller_;
};

// The service is root; work for a caller runs with the whole identity of
// the account that owns the caller's end of the connection: its user, its
// group and its supplementary groups, never root's.
TEST_F(ServiceFiles, WorkForACallerRunsAsTheAccountOwningItsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  ::chmod(dir_.c_str(), 0755);
  ForeignCaller foreign(nobody);
  ASSERT_TRUE(foreign.ok());
  auto write = [](const std::string& path) {
    return [path]() -> Result<void> {
      if (!std::ofstream(path)) return fail("cannot create " + path);
      return {};
    };
  };
  std::string theirs = dir_ + "/theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  ASSERT_TRUE(asCaller(foreign.caller(), theirs, write(theirs + "/made")));
  struct stat st {};
  ASSERT_EQ(::stat((theirs + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  // Root's group (which root belongs to) opens nothing to the caller.
  std::string rootGroup = theirs + "/root-group";
  fs::create_directory(rootGroup);
  ::chmod(rootGroup.c_str(), 0770);
  EXPECT_FALSE(asCaller(foreign.caller(), theirs, write(rootGroup + "/made")));
  EXPECT_FALSE(fs::exists(rootGroup + "/made"));

  // A folder that is not the caller's is refused before any work.
  std::string rootOwn = dir_ + "/root-own";
  fs::create_directory(rootOwn);
  ::chmod(rootOwn.c_str(), 0777);
  auto refused = asCaller(foreign.caller(), rootOwn, write(rootOwn + "/made"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not the caller's own folder"), std::string::npos);
  EXPECT_FALSE(fs::exists(rootOwn + "/made"));
  // The thread that asked acts as root still.
  EXPECT_TRUE(write(rootOwn + "/after")());

  // A caller with no such connection is not known, and not served as root.
  LoopbackCaller unknown = foreign.caller();
  unknown.localPort = static_cast<std::uint16_t>(unknown.localPort + 1);
  EXPECT_FALSE(asCaller(unknown, rootOwn, write(rootOwn + "/unknown")));
  EXPECT_FALSE(fs::exists(rootOwn + "/unknown"));
}

}  // namespace
}  // namespace velmora::platform
