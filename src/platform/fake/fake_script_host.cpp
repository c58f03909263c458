/*
 * Records each run, then replays the output lines and exit code given to script for that command.
 * An unknown command prints nothing and exits 0.
 */
#include "platform/fake/fake_script_host.h"

namespace velmora::platform::fake {

bool FakeScriptHost::allowed() {
  std::lock_guard lk(mu_);
  return allowed_;
}

Result<int> FakeScriptHost::run(const std::string& command, const std::vector<std::string>& extraEnv,
                                const std::function<void(const std::string& line)>& onLine) {
  std::pair<std::vector<std::string>, int> outcome{{}, 0};
  {
    std::lock_guard lk(mu_);
    runs_.push_back({command, extraEnv});
    if (auto it = scripts_.find(command); it != scripts_.end()) outcome = it->second;
  }
  // onLine is called after the mutex is released, so a callback can call back into this host
  // without deadlocking.
  for (const auto& line : outcome.first) onLine(line);
  return outcome.second;
}

void FakeScriptHost::setAllowed(bool allowed) {
  std::lock_guard lk(mu_);
  allowed_ = allowed;
}

void FakeScriptHost::script(const std::string& command, std::vector<std::string> output, int exitCode) {
  std::lock_guard lk(mu_);
  scripts_[command] = {std::move(output), exitCode};
}

std::vector<ScriptRun> FakeScriptHost::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

}  // namespace velmora::platform::fake
