// The Linux script host: its root-only gate and /bin/sh runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/tunnel_linux.h"

namespace velmora::awg::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh mkdtemp folder, so the gate's folder permissions and owner can be changed
// freely and are removed at TearDown.
class ScriptHost : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-gate-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    gate_ = dir_ + "/dangerous-script-execution";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // chmod after writing sets the exact mode, whatever the umask gave the new file.
  void writeGate(const std::string& content, mode_t mode = 0644) {
    std::ofstream(gate_) << content;
    ::chmod(gate_.c_str(), mode);
  }
  std::string dir_, gate_;
};

TEST_F(ScriptHost, TheGateOpensOnlyForARootOwnedNonZeroNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the gate must be root's";
  auto host = platform::linuxos::makeScriptHost(gate_);
  EXPECT_FALSE(host->allowed()) << "missing";
  writeGate("1\n");
  EXPECT_TRUE(host->allowed());
  writeGate("0\n");
  EXPECT_FALSE(host->allowed());
  writeGate("yes\n");
  EXPECT_FALSE(host->allowed());
  writeGate("1\n", 0664);
  EXPECT_FALSE(host->allowed()) << "group-writable";
  writeGate("1\n");
  ASSERT_EQ(::chown(gate_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(host->allowed()) << "owned by nobody";
  ASSERT_EQ(::chown(gate_.c_str(), 0, 0), 0);
  ::chmod(dir_.c_str(), 0777);
  EXPECT_FALSE(host->allowed()) << "in a folder anyone may change";
  ::chmod(dir_.c_str(), 0700);
  fs::create_symlink(gate_, dir_ + "/link");
  EXPECT_FALSE(platform::linuxos::makeScriptHost(dir_ + "/link")->allowed()) << "through a link";
  EXPECT_FALSE(platform::linuxos::makeScriptHost("relative/gate")->allowed());
}

TEST_F(ScriptHost, RunsThroughTheShellWithItsOutputLineByLine) {
  auto host = platform::linuxos::makeScriptHost(gate_);
  std::vector<std::string> lines;
  // Lines from stderr join the same stream as stdout. cat has to finish for the run to end, so the
  // script's stdin yields nothing. The exit status 3 comes back as the value, not as an error.
  auto code = host->run("printf 'one\\ntwo\\n'; echo \"name=$AMNEZIAWG_TUNNEL_NAME\" >&2; cat; exit 3",
                        {"AMNEZIAWG_TUNNEL_NAME=Velmora"}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "name=Velmora"}));

  // A line longer than 64 KiB comes in pieces instead of stopping the reading.
  lines.clear();
  code = host->run("head -c 70000 /dev/zero | tr '\\0' x; echo; echo end", {},
                   [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_EQ(lines.size(), 3u);
  // 70000 bytes plus a newline split into 65536 and 4464 bytes, with end following as its own
  // line.
  EXPECT_EQ(lines[0].size(), 65536u);
  EXPECT_EQ(lines[1].size(), 70000u - 65536u);
  EXPECT_EQ(lines[2], "end");
}

}  // namespace
}  // namespace velmora::awg::testing
