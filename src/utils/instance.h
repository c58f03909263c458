#pragma once
// Process-level pieces of the client's start: the single-instance lock, the
// show-signal channel that brings the running client's window back, and the
// launcher of the privileged service.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace velmora::utils {

inline constexpr const char* kInstanceLockName = "Velmora";
inline constexpr const char* kShowSignalPipe = R"(\\.\pipe\velmora_pipe)";
inline constexpr const char* kServerFlag = "--server";
inline constexpr std::chrono::milliseconds kShowSignalTimeout{2000};

// Ends the process; tests pass one that records the status instead.
using ExitFunc = std::function<void(int status)>;
void exitProcess(int status);

// Takes the lock "Velmora". When another instance holds it: sends the show
// signal and exits with status 1 (returns null if `exit` returns). A lock
// that cannot be taken for another reason is logged and the start goes on
// without it.
std::unique_ptr<platform::InstanceLock> LockSingleInstance(const platform::Platform& p, const ExitFunc& exit,
                                                           const std::string& pipeName = kShowSignalPipe);

// The running show-signal listener; stopping (or destroying) it closes the
// listener and joins its task.
class ShowSignalTask {
public:
  ShowSignalTask(std::unique_ptr<platform::ShowSignalListener> listener,
                 std::function<void()> showMainWindow);
  ~ShowSignalTask();
  ShowSignalTask(const ShowSignalTask&) = delete;
  ShowSignalTask& operator=(const ShowSignalTask&) = delete;
  void stop();

private:
  std::unique_ptr<platform::ShowSignalListener> listener_;
  std::thread thread_;
};

// Serves the show-signal pipe, or, when some process already serves it,
// signals that process and exits with status 0 (returns null if `exit`
// returns).
std::unique_ptr<ShowSignalTask> CheckRunningIstace(const platform::Platform& p, const std::string& pipeName,
                                                   std::function<void()> showMainWindow,
                                                   const ExitFunc& exit);

// Connects to the pipe and closes at once; waits at most 2 seconds and
// ignores every failure.
void SendShowSignalNamedPipe(const platform::Platform& p, const std::string& pipeName);

// Accepts connections one after another, calling showMainWindow for each;
// ends when accepting fails.
void listenForShowSignalNamedPipe(platform::ShowSignalListener& listener,
                                  const std::function<void()>& showMainWindow);

// Starts the privileged service (elevated) without waiting for it: exactly
// this executable (by its absolute path) and "--server", nothing of this
// process's own arguments, since the elevation's rule names that command
// line and the service would read anything more as its own. `serviceToken`
// is the client's service token, handed to the new service as its launch
// secret (never on its command line). With a `launcher` (the deployment's
// ServiceLauncher) that program is started instead, as this user, with the
// same command line as its arguments.
void EvaluatVelmoraServer(const platform::Platform& p, const std::string& serviceToken,
                          const std::string& launcher = {});

}  // namespace velmora::utils
