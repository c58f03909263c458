#pragma once
// In-memory binding: deterministic, inspectable, shared between the "processes"
// of one test through a FakeWorld.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmora::platform::fake {

struct ReplaceCall {
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string secret;
};

struct LaunchCall {
  std::string exe;
  std::vector<std::string> args;
  std::string workDir;
  std::string secret;
};

struct StartCall {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
  std::string secret;
};

// Machine state shared by every fake Platform made from it.
struct FakeWorld {
  std::mutex mu;
  std::condition_variable cv;

  std::string executablePath = "/opt/velmora/velmora";
  std::string workingDirectory = "/home/user";
  std::string userName = "user";
  std::string userConfigDir = "/home/user/.config";
  std::string tempDir = "/tmp";
  std::string platformName = "windows";
  std::string hostId = "00000000-0000-0000-0000-000000000001";
  std::string hostName = "fakehost";
  std::vector<std::string> environment = {"PATH=/usr/bin"};

  std::vector<ReplaceCall> replaced;
  std::vector<LaunchCall> launched;
  std::string launchError;  // when set, launchElevated and startDetached fail with this text
  std::vector<StartCall> started;
  // What the process that started this one handed it (takeLaunchSecret).
  std::optional<std::string> launchSecret;

  std::set<std::string> heldLocks;   // lock file paths held open
  std::set<std::string> staleLocks;  // lock files present but not held

  std::map<std::string, std::deque<int>> pipes;  // served pipe name → pending connections
  std::set<std::string> servedPipes;
  int showSignalsSent = 0;
};

Platform makePlatform(std::shared_ptr<FakeWorld> world);

}  // namespace velmora::platform::fake
