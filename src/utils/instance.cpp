#include "utils/instance.h"

#include <cstdlib>

#include "base/log.h"

namespace velmora::utils {

void exitProcess(int status) {
  std::exit(status);
}

std::unique_ptr<platform::InstanceLock> LockSingleInstance(const platform::Platform& p, const ExitFunc& exit,
                                                           const std::string& pipeName) {
  auto lock = p.locks->create(kInstanceLockName);
  auto held = lock->lock();
  if (!held) {
    logging::errorf("single instance lock: %v", held.error());
    return nullptr;
  }
  if (!*held) {
    SendShowSignalNamedPipe(p, pipeName);
    exit(1);
    return nullptr;
  }
  return lock;
}

ShowSignalTask::ShowSignalTask(std::unique_ptr<platform::ShowSignalListener> listener,
                               std::function<void()> showMainWindow)
    : listener_(std::move(listener)) {
  thread_ = std::thread(
      [l = listener_.get(), show = std::move(showMainWindow)] { listenForShowSignalNamedPipe(*l, show); });
}

ShowSignalTask::~ShowSignalTask() {
  stop();
}

void ShowSignalTask::stop() {
  if (listener_) listener_->close();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ShowSignalTask> CheckRunningIstace(const platform::Platform& p, const std::string& pipeName,
                                                   std::function<void()> showMainWindow,
                                                   const ExitFunc& exit) {
  auto listener = p.showSignal->listen(pipeName);
  if (!listener) {
    SendShowSignalNamedPipe(p, pipeName);
    exit(0);
    return nullptr;
  }
  return std::make_unique<ShowSignalTask>(std::move(*listener), std::move(showMainWindow));
}

void SendShowSignalNamedPipe(const platform::Platform& p, const std::string& pipeName) {
  p.showSignal->send(pipeName, kShowSignalTimeout);
}

void listenForShowSignalNamedPipe(platform::ShowSignalListener& listener,
                                  const std::function<void()>& showMainWindow) {
  while (listener.accept()) {
    if (showMainWindow) showMainWindow();
  }
}

std::string serverParameters(const std::vector<std::string>& ownArgs) {
  std::string out;
  for (const auto& a : ownArgs) out += a + " ";
  return out + kServerFlag;
}

void EvaluatVelmoraServer(const platform::Platform& p, const std::vector<std::string>& ownArgs,
                          const std::string& serviceToken, const std::string& launcher) {
  std::string exe = p.system->executablePath().value_or("");
  std::string cwd = p.system->workingDirectory().value_or("");
  Result<void> r;
  if (launcher.empty()) {
    r = p.process->launchElevated(exe, serverParameters(ownArgs), cwd, serviceToken);
  } else {
    std::vector<std::string> args = {exe};
    args.insert(args.end(), ownArgs.begin(), ownArgs.end());
    args.push_back(kServerFlag);
    r = p.process->startDetached(launcher, args, cwd, serviceToken);
  }
  if (!r) logging::error(r.error());
}

}  // namespace velmora::utils
