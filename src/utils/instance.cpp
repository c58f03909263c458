/*
 * Keeps a single client running. LockSingleInstance and CheckRunningIstace detect an earlier
 * instance, signal it over the pipe, then exit. The first instance serves that pipe on a
 * ShowSignalTask thread that calls showMainWindow for each accepted connection.
 * EvaluatVelmoraServer separately starts this executable with the server flag.
 */
#include "utils/instance.h"

#include <cstdlib>

#include "base/log.h"
#include "base/utf8_path.h"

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
  // false means another instance holds the lock; the return after exit is reached only when an
  // injected exit returns.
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
  // The thread borrows the listener through a raw pointer; listener_ outlives it because stop
  // joins the thread before members are destroyed.
  thread_ = std::thread(
      [l = listener_.get(), show = std::move(showMainWindow)] { listenForShowSignalNamedPipe(*l, show); });
}

ShowSignalTask::~ShowSignalTask() {
  stop();
}

void ShowSignalTask::stop() {
  // Closes first because the listening loop ends only when accept fails; joining before that could
  // wait forever.
  if (listener_) listener_->close();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ShowSignalTask> CheckRunningIstace(const platform::Platform& p, const std::string& pipeName,
                                                   std::function<void()> showMainWindow,
                                                   const ExitFunc& exit) {
  auto listener = p.showSignal->listen(pipeName);
  // A failed listen is taken to mean the pipe is already served, so that process is signalled and
  // this one exits with status 0.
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

void EvaluatVelmoraServer(const platform::Platform& p, const std::string& serviceToken,
                          const std::string& launcher) {
  auto exe = p.system->executablePath();
  if (!exe) {
    logging::error("could not start the service:", exe.error());
    return;
  }
  if (!pathFromUTF8(*exe).is_absolute()) {
    logging::errorf("could not start the service: %q is not an absolute path", *exe);
    return;
  }
  std::string cwd = p.system->workingDirectory().value_or("");
  Result<void> r;
  // Without a launcher the executable itself is started elevated; with one, the launcher receives
  // the executable and flag as arguments. Failures are only logged.
  if (launcher.empty()) {
    r = p.process->launchElevated(*exe, {kServerFlag}, cwd, serviceToken);
  } else {
    r = p.process->startDetached(launcher, {*exe, kServerFlag}, cwd, serviceToken);
  }
  if (!r) logging::error(r.error());
}

}  // namespace velmora::utils
