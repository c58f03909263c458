#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
  EXPECT_TRUE(p.showSignal->listen(name));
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

TEST(FakePlatform, RecordsLaunchesAndSharesLocksAcrossProcesses) {
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto a = platform::fake::makePlatform(world);
  auto b = platform::fake::makePlatform(world);
  auto la = a.locks->create("Velmora");
  auto lb = b.locks->create("Velmora");
  EXPECT_TRUE(*la->lock());
  EXPECT_FALSE(*lb->lock());
  ASSERT_TRUE(a.process->launchElevated("/opt/velmora/velmora", "--server", "/home/user"));
  ASSERT_EQ(world->launched.size(), 1u);
  EXPECT_EQ(world->launched[0].params, "--server");
  world->launchError = "The operation was canceled by the user.";
  EXPECT_FALSE(a.process->launchElevated("/x", "", ""));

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
