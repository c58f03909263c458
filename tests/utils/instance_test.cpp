// Single instance, show signal and the service launcher, on the in-memory
// platform and on the real binding of this OS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "platform/fake/fake_platform.h"
#include "utils/instance.h"

namespace velmora::utils {
namespace {

using namespace std::chrono_literals;

// Records each status handed to the exit callback instead of ending the process, so a test can
// check which exit, if any, was asked for. The lambda captures this, so the Exits must outlive
// every callback it hands out.
struct Exits {
  std::vector<int> statuses;
  ExitFunc func() {
    return [this](int s) { statuses.push_back(s); };
  }
};

// Counts show callbacks, which can arrive on the listener's own thread. The mutex and condition
// variable let the test block until the count reaches n.
struct Shown {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lk(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    // Waits at most 10 seconds and returns false on timeout, which the tests then assert against.
    return cv.wait_for(lk, 10s, [&] { return count >= n; });
  }
};

// The first lock succeeds and CheckRunningIstace starts the listener. The second lock attempt
// returns null, asks to exit with 1 and signals the first instance, whose callback runs once. The
// first still holds the lock file afterwards.
TEST(SingleInstance, SecondStartShowsTheFirstAndExits1) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto p = platform::fake::makePlatform(world);
  Exits exits;
  Shown shown;
  auto lock = LockSingleInstance(p, exits.func());
  ASSERT_NE(lock, nullptr);
  auto task = CheckRunningIstace(p, kShowSignalPipe, shown.callback(), exits.func());
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(exits.statuses.empty());

  auto second = LockSingleInstance(p, exits.func());
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(exits.statuses, std::vector<int>{1});
  EXPECT_TRUE(shown.waitFor(1));
  EXPECT_EQ(world->heldLocks.count("/tmp/Velmora.lock"), 1u);
}

TEST(SingleInstance, StaleLockFileDoesNotBlock) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  // A lock file listed as stale exists but is not held, so it must not count as a running
  // instance.
  world->staleLocks.insert("/tmp/Velmora.lock");
  auto p = platform::fake::makePlatform(world);
  Exits exits;
  EXPECT_NE(LockSingleInstance(p, exits.func()), nullptr);
  EXPECT_TRUE(exits.statuses.empty());
}

// The first call serves the pipe. A second call finds it served, sends the show signal, asks to
// exit with 0 and returns null, and the first instance's callback runs. Once the first stops, a
// third call can serve the name again.
TEST(ShowSignal, PipeServedElsewhereSignalsItAndExits0) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto p = platform::fake::makePlatform(world);
  Exits exits;
  Shown shown;
  auto first = CheckRunningIstace(p, kShowSignalPipe, shown.callback(), exits.func());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CheckRunningIstace(
                p, kShowSignalPipe, [] {}, exits.func()),
            nullptr);
  EXPECT_EQ(exits.statuses, std::vector<int>{0});
  EXPECT_TRUE(shown.waitFor(1));
  // Stopping the listener frees the name.
  first->stop();
  EXPECT_NE(CheckRunningIstace(
                p, kShowSignalPipe, [] {}, exits.func()),
            nullptr);
}

TEST(ShowSignal, SendWithoutListenerIsSilent) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto p = platform::fake::makePlatform(world);
  // Nobody serves the pipe, so no signal is counted and the call returns without asking to exit.
  SendShowSignalNamedPipe(p, kShowSignalPipe);
  EXPECT_EQ(world->showSignalsSent, 0);
}

// The elevation's rule names the executable and "--server" exactly, and the
// service reads any further word as its own: nothing of the client's
// command line goes along, and an executable path that is not absolute
// starts nothing.
TEST(Launcher, StartsExactlyTheExecutableWithTheServerFlag) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto p = platform::fake::makePlatform(world);
  EvaluatVelmoraServer(p, "the-token");
  ASSERT_EQ(world->launched.size(), 1u);
  EXPECT_EQ(world->launched[0].exe, "/opt/velmora/velmora");
  EXPECT_EQ(world->launched[0].args, std::vector<std::string>{"--server"});
  // In the fake world the executable is /opt/velmora/velmora and the working directory is
  // /home/user; the test expects both passed on unchanged.
  EXPECT_EQ(world->launched[0].workDir, "/home/user");
  EXPECT_EQ(world->launched[0].secret, "the-token");  // handed over, never an argument

  std::vector<std::string> lines;
  // Errors are collected through a sink. Each relative-path case, one with no launcher and one
  // with a named launcher, must start nothing and log exactly one line, two lines in all.
  logging::setLevel(logging::Level::Error);
  logging::setSink([&](std::string_view l) { lines.emplace_back(l); });
  // An empty launcher takes the elevation path, and a named one takes the launcher path checked in
  // the next test.
  for (const char* launcher : {"", "/opt/test/start-service"}) {
    auto relative = std::make_shared<platform::fake::FakeWorld>();
    relative->executablePath = "velmora";
    EvaluatVelmoraServer(platform::fake::makePlatform(relative), "the-token", launcher);
    EXPECT_TRUE(relative->launched.empty());
    EXPECT_TRUE(relative->started.empty());
  }
  logging::setSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // The expected text has a backslash before the quote, matching how the path appears quoted in
  // the logged line.
  EXPECT_NE(lines[0].find(R"(velmora\" is not an absolute path)"), std::string::npos) << lines[0];
}

TEST(Launcher, ANamedLauncherStartsTheServiceWithoutElevation) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto p = platform::fake::makePlatform(world);
  // With a named launcher nothing goes through elevation; the launcher is started with the
  // executable and --server as its arguments and gets the token as its secret.
  EvaluatVelmoraServer(p, "the-token", "/opt/test/start-service");
  EXPECT_TRUE(world->launched.empty());
  ASSERT_EQ(world->started.size(), 1u);
  EXPECT_EQ(world->started[0].program, "/opt/test/start-service");
  EXPECT_EQ(world->started[0].args, (std::vector<std::string>{"/opt/velmora/velmora", "--server"}));
  EXPECT_EQ(world->started[0].workDir, "/home/user");
  EXPECT_EQ(world->started[0].secret, "the-token");
}

TEST(Launcher, RefusedElevationIsLoggedAndReturns) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  // A launchError makes the fake elevation fail. The call must return normally and log one error
  // line carrying the platform's message.
  world->launchError = "The operation was canceled by the user.";
  auto p = platform::fake::makePlatform(world);
  std::vector<std::string> lines;
  logging::setLevel(logging::Level::Error);
  logging::setSink([&](std::string_view l) { lines.emplace_back(l); });
  EvaluatVelmoraServer(p, "the-token");
  logging::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("canceled by the user"), std::string::npos);
}

// The real binding: a lock file in a private temporary folder and the
// show-signal socket under a name of this test's own.
class NativeInstance : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-utils-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, hence the writable tmpl.data().
    dir_ = ::mkdtemp(tmpl.data());
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    oldRuntime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // private, as mkdtemp makes it
    // The pid suffix keeps test runs at the same time from sharing one pipe name.
    pipe_ = "\\\\.\\pipe\\velmora_test_" + std::to_string(::getpid());
  }
  void TearDown() override {
    // An empty saved value means "unset", so a variable that was set to an empty string comes back
    // unset.
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    if (oldRuntime_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, oldTmp_, oldRuntime_, pipe_;
};

TEST_F(NativeInstance, LockShowSignalAndStaleLock) {
  auto p = platform::makeNativePlatform();
  // A lock file left behind with arbitrary content must not stop the first lock from succeeding.
  std::ofstream(dir_ + "/Velmora.lock") << "left by a crashed client";
  Exits exits;
  Shown shown;
  // Passing pipe_ makes the failing second attempt signal this test's listener instead of the
  // default pipe name.
  auto lock = LockSingleInstance(p, exits.func(), pipe_);
  ASSERT_NE(lock, nullptr);
  auto task = CheckRunningIstace(p, pipe_, shown.callback(), exits.func());
  ASSERT_NE(task, nullptr);

  EXPECT_EQ(LockSingleInstance(p, exits.func(), pipe_), nullptr);
  EXPECT_EQ(exits.statuses, std::vector<int>{1});
  EXPECT_TRUE(shown.waitFor(1));

  // Unlocking removes the lock file, after which a new lock succeeds.
  lock->unlock();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Velmora.lock"));
  EXPECT_NE(LockSingleInstance(p, exits.func(), pipe_), nullptr);
  task->stop();
  SendShowSignalNamedPipe(p, pipe_);  // nobody listens: returns quietly
  // The signal sent after stop reaches no one, so the count stays at the single show from the
  // second start.
  EXPECT_EQ(shown.count, 1);
}

// The real binding starts the launcher detached with the service's
// arguments and the token on its standard input; a launcher that cannot run
// is an error, not a silent success.
TEST_F(NativeInstance, LauncherRunsDetachedAndAMissingOneFails) {
  auto p = platform::makeNativePlatform();
  const std::string out = dir_ + "/args";
  const std::string script = dir_ + "/launcher";
  // The script reads one line from standard input as the token. It writes its arguments and the
  // token to a temporary file, then renames it, so the output file appears only once complete and
  // the poll below never reads half a line.
  std::ofstream(script) << "#!/bin/sh\nread token\necho \"$@ $token\" > '" << out << ".tmp' && mv '" << out
                        << ".tmp' '" << out << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(p.process->startDetached(script, {"/opt/velmora/velmora", "--server"}, dir_, "the-token"));
  // Polls every 20 ms, 250 times, so the script gets at most about 5 seconds.
  for (int i = 0; i < 250 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "/opt/velmora/velmora --server the-token");

  // A missing launcher must fail and report the system's "No such file" message.
  auto missing = p.process->startDetached(dir_ + "/no-such-launcher", {}, dir_, "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace velmora::utils
