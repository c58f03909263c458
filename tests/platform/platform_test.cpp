#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "platform/linux/linux_platform.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct TempDirEnv {
  std::filesystem::path dir;
  std::string oldTmp, oldRuntime;
  TempDirEnv() {
    dir = std::filesystem::temp_directory_path() / ("velmora-plat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);  // as a runtime folder is
    if (auto* t = std::getenv("TMPDIR")) oldTmp = t;
    if (auto* r = std::getenv("XDG_RUNTIME_DIR")) oldRuntime = r;
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~TempDirEnv() {
    oldTmp.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", oldTmp.c_str(), 1);
    oldRuntime.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST(LinuxPlatform, InstanceLockHeldStaleAndReleased) {
  TempDirEnv env;
  auto p = platform::makeNativePlatform();
  // A lock file left by a crashed client is not held and must not block.
  std::ofstream(env.dir / "Velmora.lock") << "stale";
  auto first = p.locks->create("Velmora");
  auto r1 = first->lock();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(*r1);
  auto second = p.locks->create("Velmora");
  auto r2 = second->lock();
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);  // another instance runs
  first->unlock();
  EXPECT_FALSE(std::filesystem::exists(env.dir / "Velmora.lock"));
  auto r3 = second->lock();
  ASSERT_TRUE(r3);
  EXPECT_TRUE(*r3);
}

// A variable of this process, put back as it was at the end of the scope.
class ScopedEnv {
public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  void set(const std::string& v) const { ::setenv(name_, v.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// The lock lives where only this user may make it: the runtime folder when
// it is private, else "velmora" in the user's cache folder; never in the
// temporary folder every user shares, and never through a planted link.
TEST(LinuxPlatform, InstanceLockLivesInAFolderOfTheUsersOwn) {
  TempDirEnv env;
  const auto shared = env.dir / "shared", cache = env.dir / "cache", openRuntime = env.dir / "open-runtime";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(openRuntime);
  ::chmod(shared.c_str(), 01777);
  ::chmod(openRuntime.c_str(), 0755);
  ScopedEnv cacheHome("XDG_CACHE_HOME");
  cacheHome.set(cache.string());
  ::setenv("TMPDIR", shared.c_str(), 1);
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> runtime;
    std::filesystem::path lockFile;
  };
  const Case cases[] = {
      {"private runtime folder", env.dir, env.dir / "Velmora.lock"},
      {"runtime folder open to others", openRuntime, cache / "velmora" / "Velmora.lock"},
      {"no runtime folder", std::nullopt, cache / "velmora" / "Velmora.lock"},
  };
  auto p = platform::makeNativePlatform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    auto lock = p.locks->create("Velmora");
    auto held = lock->lock();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(*held);
    EXPECT_TRUE(std::filesystem::exists(c.lockFile));
    EXPECT_FALSE(std::filesystem::exists(shared / "Velmora.lock"));
    EXPECT_FALSE(std::filesystem::exists(openRuntime / "Velmora.lock"));
    lock->unlock();
  }
  struct stat st {};
  ASSERT_EQ(::lstat((cache / "velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in place of the cache's folder is refused, not followed.
  std::filesystem::remove_all(cache / "velmora");
  std::filesystem::create_directories(env.dir / "elsewhere");
  std::filesystem::create_directory_symlink(env.dir / "elsewhere", cache / "velmora");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto held = p.locks->create("Velmora")->lock();
  EXPECT_FALSE(held);
  EXPECT_FALSE(std::filesystem::exists(env.dir / "elsewhere" / "Velmora.lock"));
}

// Another user who holds "Velmora.lock" in the shared temporary folder does
// not keep this user's client from starting.
TEST(LinuxPlatform, AnotherUsersLockDoesNotStopThisUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Beside the test's private folder, where the other user can reach it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-shared-XXXXXX").string();
  const std::string shared = ::mkdtemp(tmpl.data());
  TempDirEnv env;
  ::chmod(shared.c_str(), 01777);
  ::setenv("TMPDIR", shared.c_str(), 1);
  const std::string theirs = shared + "/Velmora.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  if (other == 0) {
    int fd = -1;
    char ok = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 &&
              (fd = ::open(theirs.c_str(), O_RDWR | O_CREAT, 0600)) >= 0 && ::flock(fd, LOCK_EX) == 0;
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_TRUE(::read(ready[0], &ok, 1) == 1 && ok);
  ::close(ready[0]);

  auto lock = platform::makeNativePlatform().locks->create("Velmora");
  auto held = lock->lock();
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
  std::filesystem::remove_all(shared);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  EXPECT_TRUE(std::filesystem::exists(env.dir / "Velmora.lock"));
}

TEST(LinuxPlatform, ShowSignalIsServedOnceAndDelivered) {
  TempDirEnv env;
  auto p = platform::makeNativePlatform();
  const std::string name = R"(\\.\pipe\velmora_pipe)";
  auto listener = p.showSignal->listen(name);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_FALSE(p.showSignal->listen(name));  // a second server of the name fails

  std::atomic<int> shown{0};
  std::thread t([&] {
    while ((*listener)->accept()) ++shown;
  });
  p.showSignal->send(name, 2s);
  p.showSignal->send(name, 2s);
  for (int i = 0; i < 200 && shown < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shown, 2);
  (*listener)->close();
  t.join();
  // Nobody serves it now: sending is silent and a new server may take it.
  p.showSignal->send(name, 100ms);
  auto again = p.showSignal->listen(name);
  EXPECT_TRUE(again);
  // Nor does a socket file that a crashed client left behind stop one.
  std::string path = platform::linuxos::showSignalSocketPath(name);
  ASSERT_EQ(path.rfind(env.dir.string(), 0), 0u) << "not in the runtime folder: " << path;
  (*again)->close();
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  EXPECT_TRUE(p.showSignal->listen(name));
}

// Another user's process that binds a socket under `abstractName` (in the
// abstract namespace, where there are no permissions) and holds it.
class Squatter {
public:
  Squatter(const std::string& abstractName, uid_t uid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, abstractName.data(), abstractName.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstractName.size());
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      char ok = ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0;
      [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    bound_ = ::read(ready[0], &ok, 1) == 1 && ok;
    ::close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool bound() const { return bound_; }

private:
  pid_t pid_ = -1;
  bool bound_ = false;
};

// Any user can bind a name in the abstract namespace first. That must not
// stop this user's client from starting (it used to make it exit 0), and in
// the user's own runtime folder the show signal still works.
TEST(LinuxPlatform, AnotherUsersListenerDoesNotStopTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDirEnv env;
  const std::string name = "\\\\.\\pipe\\velmora_squat_" + std::to_string(::getpid());
  const std::string abstract =
      std::string(1, '\0') + "velmora_squat_" + std::to_string(::getpid()) + "-" + std::to_string(::getuid());
  Squatter squatter(abstract, 65534);
  ASSERT_TRUE(squatter.bound());
  auto p = platform::makeNativePlatform();
  for (bool runtimeDir : {true, false}) {
    SCOPED_TRACE(runtimeDir ? "with a runtime folder" : "without a runtime folder");
    if (!runtimeDir) ::unsetenv("XDG_RUNTIME_DIR");
    auto listener = p.showSignal->listen(name);
    ASSERT_TRUE(listener) << listener.error().message();
    std::atomic<int> shown{0};
    std::thread t([&] {
      while ((*listener)->accept()) ++shown;
    });
    p.showSignal->send(name, 2s);
    if (runtimeDir) {
      for (int i = 0; i < 200 && shown < 1; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(shown, 1);
    }
    (*listener)->close();
    t.join();
  }
}

// The launch secret reaches the started process on its standard input, and
// appears neither among its arguments nor in its environment; the process
// that replaces itself hands it on the same way.
TEST(LinuxPlatform, LaunchSecretTravelsOnStandardInputOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "as a user the service is started through pkexec";
  TempDirEnv env;
  const std::string script = (env.dir / "service.sh").string();
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=\"$1\"; shift\n"
                           "{ printf 'args:'; printf ' [%s]' \"$@\"; echo; env | grep -c s3cret; cat; } "
                           "> \"$out.tmp\"\n"
                           "mv \"$out.tmp\" \"$out\"\n";
  ::chmod(script.c_str(), 0755);
  auto p = platform::makeNativePlatform();
  auto read = [](const std::filesystem::path& f) {
    for (int i = 0; i < 500 && !std::filesystem::exists(f); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string launched = (env.dir / "launched").string();
  // Each argument arrives as one word, blanks and all.
  ASSERT_TRUE(
      p.process->launchElevated(script, {launched, "two words", "--server"}, env.dir.string(), "s3cret"));
  EXPECT_EQ(read(launched), "args: [two words] [--server]\n0\ns3cret\n");
  EXPECT_FALSE(p.process->launchElevated("service.sh", {launched}, env.dir.string(), ""));

  const std::string replaced = (env.dir / "replaced").string();
  pid_t child = ::fork();
  if (child == 0) {
    p.process->replaceSelf(script, {script, replaced, "--server"}, {"PATH=/usr/bin:/bin"}, "s3cret");
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(replaced), "args: [--server]\n0\ns3cret\n");
}

TEST(LinuxPlatform, SystemFacts) {
  auto p = platform::makeNativePlatform();
  auto exe = p.system->executablePath();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find("test_platform"), std::string::npos);
  EXPECT_EQ(p.system->platformName(), "linux");
  EXPECT_TRUE(p.system->hostName());
  EXPECT_FALSE(p.system->environment().empty());
}

// polkit's action names the program and each argument exactly: pkexec by
// its absolute path, then the executable and the arguments as separate words.
TEST(LinuxPlatform, ElevatedCommandLine) {
  using platform::linuxos::elevatedCommand;
  EXPECT_EQ(elevatedCommand("/usr/bin/velmora", {"--server"}, false),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/velmora", "--server"}));
  EXPECT_EQ(elevatedCommand("/opt/my apps/velmora", {"--server"}, false),
            (std::vector<std::string>{"/usr/bin/pkexec", "/opt/my apps/velmora", "--server"}));
  EXPECT_EQ(elevatedCommand("/usr/bin/velmora", {"--server"}, true),
            (std::vector<std::string>{"/usr/bin/velmora", "--server"}));
}

TEST(FakePlatform, RecordsLaunchesAndSharesLocksAcrossProcesses) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto a = platform::fake::makePlatform(world);
  auto b = platform::fake::makePlatform(world);
  auto la = a.locks->create("Velmora");
  auto lb = b.locks->create("Velmora");
  EXPECT_TRUE(*la->lock());
  EXPECT_FALSE(*lb->lock());
  ASSERT_TRUE(a.process->launchElevated("/opt/velmora/velmora", {"--server"}, "/home/user", "secret"));
  ASSERT_EQ(world->launched.size(), 1u);
  EXPECT_EQ(world->launched[0].args, std::vector<std::string>{"--server"});
  EXPECT_EQ(world->launched[0].secret, "secret");
  world->launchError = "The operation was canceled by the user.";
  EXPECT_FALSE(a.process->launchElevated("/x", {}, "", ""));
  // The started process takes what it was handed, once.
  world->launchSecret = "secret";
  EXPECT_EQ(b.process->takeLaunchSecret().value_or(std::nullopt), std::optional<std::string>("secret"));
  EXPECT_EQ(b.process->takeLaunchSecret().value_or("x"), std::nullopt);

  auto listener = a.showSignal->listen("pipe");
  ASSERT_TRUE(listener);
  EXPECT_FALSE(b.showSignal->listen("pipe"));
  b.showSignal->send("pipe", 1s);
  EXPECT_TRUE((*listener)->accept());
}

TEST(Platforms, SetEnvReplacesAndIsSeenByTheProcess) {
  auto native = platform::makeNativePlatform();
  ASSERT_TRUE(native.system->setEnv("VELMORA_TEST_VAR", "one"));
  ASSERT_TRUE(native.system->setEnv("VELMORA_TEST_VAR", "two"));
  EXPECT_STREQ(std::getenv("VELMORA_TEST_VAR"), "two");
  auto env = native.system->environment();
  EXPECT_EQ(std::count(env.begin(), env.end(), "VELMORA_TEST_VAR=two"), 1);
  ::unsetenv("VELMORA_TEST_VAR");

  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto fake = platform::fake::makePlatform(world);
  ASSERT_TRUE(fake.system->setEnv("__GOOS__", "windows"));
  ASSERT_TRUE(fake.system->setEnv("__GOOS__", "linux"));
  auto fenv = fake.system->environment();
  EXPECT_EQ(std::count(fenv.begin(), fenv.end(), "__GOOS__=linux"), 1);
  EXPECT_EQ(std::count_if(fenv.begin(), fenv.end(),
                          [](const std::string& e) { return e.starts_with("__GOOS__="); }),
            1);
}
