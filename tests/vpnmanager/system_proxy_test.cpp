/*
 * Tests the vpnmanager proxy helpers against FakeSystemProxy, which records each write as
 * "Key=value" and marks writes to keys given to failWrites with " (failed)". The recorded
 * sequences pin down the order of writes and the point where a failure stops them. A fixture then
 * drives the Linux binding through a shell script named gsettings that appends its bracketed
 * arguments to a log file. Those tests compare the exact gsettings calls, the error texts, a
 * timeout and the missing-session-bus case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fake/fake_system_proxy.h"
#include "platform/linux/system_proxy_linux.h"
#include "vpnmanager/system_proxy.h"

namespace velmora::vpnmanager {
namespace {

using platform::fake::FakeSystemProxy;
using Calls = std::vector<std::string>;

// The server is written before the enable flag, and the recorded host is loopback whatever address
// is passed.
TEST(SystemProxy, SetSocksProxyWritesAddressThenEnables) {
  FakeSystemProxy sp;
  ASSERT_TRUE(SetSocksProxy(sp, "10.0.0.1", 2080));  // the address argument is ignored
  EXPECT_EQ(sp.calls(), (Calls{"ProxyServer=socks5://127.0.0.1:2080", "ProxyEnable=1"}));
}

// Each case makes one key fail. The expected calls show the sequence ends at that failed write,
// and the error carries an operation-specific prefix with the key's message as its single cause.
TEST(SystemProxy, FailedWritesAreWrappedAndStopTheSequence) {
  struct Case {
    std::string failing;
    std::function<Result<void>(FakeSystemProxy&)> op;
    std::string wantError;
    Calls wantCalls;
  };
  const Case cases[] = {
      {"ProxyServer",
       [](auto& sp) { return SetSocksProxy(sp, "", 1080); },
       "failed to set SOCKS proxy: set ProxyServer: access denied",
       {"ProxyServer=socks5://127.0.0.1:1080 (failed)"}},  // ProxyEnable left untouched
      {"ProxyEnable",
       [](auto& sp) { return SetSocksProxy(sp, "", 1080); },
       "failed to set SOCKS proxy: set ProxyEnable: access denied",
       {"ProxyServer=socks5://127.0.0.1:1080", "ProxyEnable=1 (failed)"}},
      {"ProxyEnable",
       [](auto& sp) { return RemoveProxy(sp); },
       "failed to remove SOCKS proxy: set ProxyEnable: access denied",
       {"ProxyEnable=0 (failed)"}},
      {"AutoConfigURL",
       [](auto& sp) { return RemovePACProxy(sp); },
       "failed to remove PAC proxy: set AutoConfigURL: access denied",
       {"AutoConfigURL= (failed)"}},
  };
  for (const auto& c : cases) {
    FakeSystemProxy sp;
    sp.failWrites({c.failing});
    auto r = c.op(sp);
    // Streaming the wanted error names the failing case in the output when the assertion fires.
    ASSERT_FALSE(r) << c.wantError;
    EXPECT_EQ(r.error().message(), c.wantError);
    EXPECT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(sp.calls(), c.wantCalls);
  }
}

// Removing the proxy writes only the enable flag, and clearing PAC writes an empty AutoConfigURL;
// neither touches ProxyServer.
TEST(SystemProxy, RemoveAndClearPac) {
  FakeSystemProxy sp;
  ASSERT_TRUE(RemoveProxy(sp));
  ASSERT_TRUE(RemovePACProxy(sp));
  EXPECT_EQ(sp.calls(), (Calls{"ProxyEnable=0", "AutoConfigURL="}));
}

// SetupProxy returns nothing the caller checks. Switched on, it makes SetSocksProxy's two writes;
// switched off, it makes RemoveProxy's single write.
TEST(SystemProxy, SetupProxyFollowsTheSwitchAndIgnoresErrors) {
  FakeSystemProxy on;
  SetupProxy(on, true, 1999);
  EXPECT_EQ(on.calls(), (Calls{"ProxyServer=socks5://127.0.0.1:1999", "ProxyEnable=1"}));

  FakeSystemProxy off;
  SetupProxy(off, false, 1999);
  EXPECT_EQ(off.calls(), (Calls{"ProxyEnable=0"}));

  FakeSystemProxy broken;
  broken.failWrites({"ProxyServer"});
  SetupProxy(broken, true, 1080);
  // The failed ProxyServer write means ProxyEnable is never written, so the value map lacks that
  // key, and the failure is not surfaced.
  EXPECT_EQ(broken.values().count("ProxyEnable"), 0u);
}

// This overload takes the port from Port and the switch from EnableSystemProxy; the first call
// enables, so a default-constructed settings object has the switch on.
TEST(SystemProxy, SetupProxyReadsTheSettings) {
  settings::VelmoraSettings s;
  s.Port = 1555;
  FakeSystemProxy on;
  SetupProxy(on, s);
  EXPECT_EQ(on.calls(), (Calls{"ProxyServer=socks5://127.0.0.1:1555", "ProxyEnable=1"}));
  s.EnableSystemProxy = false;
  FakeSystemProxy off;
  SetupProxy(off, s);
  EXPECT_EQ(off.calls(), (Calls{"ProxyEnable=0"}));
}

TEST(SystemProxy, CleanAllForgetsTunnelRemovesFilesAndProxy) {
  // The process id in the directory name keeps concurrent test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-cleanall-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto a = (dir / "a.conf").string(), b = (dir / "b.conf").string();
  std::ofstream(a) << "x";
  std::ofstream(b) << "y";

  auto prefs = preferences::PreferenceStore::inMemory();
  prefs->setString("ActiveTunnel", "Velmora-Paris");
  prefs->setString("Token", "kept");
  FakeSystemProxy sp;
  sp.failWrites({"ProxyEnable"});  // a failing removal is not reported and stops nothing
  // The list mixes two real files with a missing path. CleanAll still deletes both real files,
  // erases only ActiveTunnel from the preferences and makes one proxy write.
  CleanAll(sp, *prefs, {a, (dir / "missing").string(), b});

  EXPECT_FALSE(prefs->contains("ActiveTunnel"));
  EXPECT_TRUE(prefs->contains("Token"));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_EQ(sp.calls(), (Calls{"ProxyEnable=0 (failed)"}));
  std::filesystem::remove_all(dir);
}

// The Linux binding against a stand-in gsettings that logs its arguments.
class LinuxSystemProxyTest : public ::testing::Test {
protected:
  // The script logs each argument as "[arg]" with a newline per call. It exits 1 with "No such
  // key" when its third argument is autoconfig-url, and sleeps 5 s when setting port 9, to
  // exercise the timeout.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-gsettings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "log").string();
    script_ = (dir_ / "gsettings").string();
    std::ofstream(script_) << "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" +
                                  log_ +
                                  "'; done\n"
                                  "echo >> '" +
                                  log_ +
                                  "'\n"
                                  "[ \"$3\" = autoconfig-url ] && { echo 'No such key' >&2; exit 1; }\n"
                                  "[ \"$3\" = port ] && [ \"$4\" = 9 ] && exec sleep 5\n"
                                  "exit 0\n";
    ::chmod(script_.c_str(), 0755);
    // Saves both variables so TearDown can put back whatever the tests change.
    if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus_ = b;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = r;
  }
  void TearDown() override {
    restore("DBUS_SESSION_BUS_ADDRESS", savedBus_);
    restore("XDG_RUNTIME_DIR", savedRuntime_);
    std::filesystem::remove_all(dir_);
  }
  // Restores the saved value, or removes the variable when it was unset at SetUp.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::string logText() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string log_, script_;
  std::optional<std::string> savedBus_, savedRuntime_;
};

// An unreachable bus path is enough for the binding to run the command; the script never contacts
// the bus.
TEST_F(LinuxSystemProxyTest, MapsTheValuesOntoTheDesktopSettings) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  auto sp = platform::linuxos::makeSystemProxy(script_);
  ASSERT_TRUE(SetSocksProxy(*sp, "", 2080));
  ASSERT_TRUE(RemoveProxy(*sp));
  // A proxy server becomes two gsettings calls (host, then port), enabling sets mode to manual,
  // and removal sets mode to none.
  EXPECT_EQ(logText(),
            "[set][org.gnome.system.proxy.socks][host]['127.0.0.1']\n"
            "[set][org.gnome.system.proxy.socks][port][2080]\n"
            "[set][org.gnome.system.proxy][mode]['manual']\n"
            "[set][org.gnome.system.proxy][mode]['none']\n");
}

TEST_F(LinuxSystemProxyTest, ReportsErrors) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  // A 300 ms limit, well under the script's 5 s sleep for port 9.
  auto sp = platform::linuxos::makeSystemProxy(script_, std::chrono::milliseconds(300));
  auto r = RemovePACProxy(*sp);
  ASSERT_FALSE(r);
  // The message joins the command path and its arguments, the exit status and the script's stderr.
  EXPECT_EQ(r.error().message(),
            "failed to remove PAC proxy: " + script_ +
                " set org.gnome.system.proxy autoconfig-url: exit status 1: No such key");

  // Only socks5 addresses are accepted; the script's log shows no call for this rejected one.
  auto bad = sp->setProxyServer("http://127.0.0.1:80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported proxy address \"http://127.0.0.1:80\"");

  auto slow = sp->setProxyServer("socks5://127.0.0.1:9");  // the stand-in hangs on port 9
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("no answer within 300 ms"), std::string::npos);

  // A script path that does not exist makes the call fail.
  auto missing = platform::linuxos::makeSystemProxy((dir_ / "nope").string())->setProxyEnable(true);
  ASSERT_FALSE(missing);
}

// With no bus address and no "bus" socket under XDG_RUNTIME_DIR, the binding fails before running
// gsettings, so the log stays empty.
TEST_F(LinuxSystemProxyTest, NoSessionBusIsAnError) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // holds no "bus" socket
  auto sp = platform::linuxos::makeSystemProxy(script_);
  auto r = SetSocksProxy(*sp, "", 1080);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to set SOCKS proxy: no session bus for the desktop's proxy settings");
  EXPECT_EQ(logText(), "");
}

}  // namespace
}  // namespace velmora::vpnmanager
