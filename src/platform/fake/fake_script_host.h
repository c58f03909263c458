/*
 * Declares a script host whose allowed() reports false until setAllowed(true); run does not
 * consult that flag. It keeps the output lines and exit code set for each command, plus a copy of
 * every run with its extra environment.
 */
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

struct ScriptRun {
  std::string command;
  std::vector<std::string> env;
};

class FakeScriptHost final : public ScriptHost {
public:
  bool allowed() override;
  Result<int> run(const std::string& command, const std::vector<std::string>& extraEnv,
                  const std::function<void(const std::string& line)>& onLine) override;

  void setAllowed(bool allowed);
  // What running `command` prints and how it ends.
  void script(const std::string& command, std::vector<std::string> output, int exitCode);
  std::vector<ScriptRun> runs() const;

private:
  mutable std::mutex mu_;
  bool allowed_ = false;
  std::map<std::string, std::pair<std::vector<std::string>, int>> scripts_;
  std::vector<ScriptRun> runs_;
};

}  // namespace velmora::platform::fake
