// Which program a bare name starts: the service never takes one from PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/linux/child_run.h"
#include "platform/linux/program_path.h"

using namespace velmora;
using namespace velmora::platform;
using namespace std::chrono_literals;

namespace {

// A folder holding one executable script, put first on PATH for the test.
struct PlantedPath {
  std::filesystem::path dir;
  std::string oldPath, oldCwd;
  PlantedPath() {
    dir = std::filesystem::temp_directory_path() / ("velmora-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"velmora-planted", "true"}) {
      const auto p = dir / name;
      std::ofstream(p) << "#!/bin/sh\necho planted\n";
      ::chmod(p.c_str(), 0755);
    }
    if (const char* p = std::getenv("PATH")) oldPath = p;
    oldCwd = std::filesystem::current_path();
  }
  ~PlantedPath() {
    ::setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::current_path(oldCwd);
    std::filesystem::remove_all(dir);
  }
};

TEST(ProgramPath, TheServiceLooksInTheSystemFoldersOnlyOthersSkipRelativeEntries) {
  PlantedPath planted;
  ::setenv("PATH", (planted.dir.string() + ":/usr/bin:/bin").c_str(), 1);
  const std::string plantedTool = (planted.dir / "velmora-planted").string();

  EXPECT_EQ(linuxos::findSystemProgram("velmora-planted"), "");
  const auto sysTrue = linuxos::findSystemProgram("true");
  EXPECT_TRUE(sysTrue == "/usr/bin/true" || sysTrue == "/bin/true") << sysTrue;
  EXPECT_EQ(linuxos::findSystemProgram(plantedTool), plantedTool);  // an absolute path is taken as given
  EXPECT_EQ(linuxos::findSystemProgram("velmora-path-x/velmora-planted"), "");

  EXPECT_EQ(linuxos::findUserProgram("velmora-planted"), plantedTool);
  // A relative PATH entry never supplies a program, not even from the working folder.
  std::filesystem::current_path(planted.dir);
  ::setenv("PATH", ".:bin:/usr/bin:/bin", 1);
  EXPECT_EQ(linuxos::findUserProgram("velmora-planted"), "");
  EXPECT_EQ(linuxos::findUserProgram("./velmora-planted"), "");
  EXPECT_NE(linuxos::findUserProgram("true"), (planted.dir / "true").string());
  EXPECT_EQ(linuxos::runChild({"velmora-planted"}, linuxos::Capture::Stdout, 5s).spawnError, ENOENT);
}

TEST(ProgramPath, TheServicesChildrenIgnoreThePathItWasStartedWith) {
  PlantedPath planted;
  ::setenv("PATH", (planted.dir.string() + ":/usr/bin:/bin").c_str(), 1);
  auto launcher = makeNativeChildLauncher();

  auto planted_ = launcher->run({.program = "velmora-planted"}, 5s);
  ASSERT_FALSE(planted_);
  EXPECT_NE(planted_.error().message().find("velmora-planted"), std::string::npos)
      << planted_.error().message();

  // "true" is the system's, not the planted one that prints.
  auto sys = launcher->run({.program = "true"}, 5s);
  ASSERT_TRUE(sys) << sys.error().message();
  EXPECT_TRUE(sys->exitedZero);
  EXPECT_EQ(sys->output, "");
}

}  // namespace
