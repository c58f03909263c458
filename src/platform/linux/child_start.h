#pragma once
// The one way a program is started here: fork, the caller's own preparation
// in the child (descriptors, account, namespaces), exec. A step the child
// cannot take is reported back over a pipe, so the caller learns why the
// program did not start, not only that it ended.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform::linuxos {

// The arguments and environment as exec wants them, made before fork: the
// child of a threaded process may only make system calls.
class ExecImage {
public:
  // args[0] is the program's absolute path.
  ExecImage(std::vector<std::string> args, std::vector<std::string> env);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;
  const char* path() const { return argv_[0]; }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// This process's environment without the variables `drop` picks, and with
// `extra` ("NAME=value") in place of those of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra,
                                          const std::function<bool(const std::string&)>& drop = {});

struct StartFailure {
  int stage = 0;              // the child's step that failed; 0: `call` in this process
  int err = 0;                // its errno
  const char* call = "fork";  // "pipe" or "fork"
};

// The message of a failed start: the failed pipe or fork, or "<who>: <step>:
// <errno text>" with the step named from `steps` (by number; an unknown
// number counts as `fallback`).
Error startError(const StartFailure& failure, const std::string& who, std::span<const char* const> steps,
                 int fallback);

// The step a child reports when it cannot tie its life to the service's.
inline constexpr int kStageWatchParent = 1;

struct StartOptions {
  // The child is killed when the thread that forked it ends (Linux ties
  // PR_SET_PDEATHSIG to the thread).
  bool dieWithParent = false;
  // Reported when the exec fails.
  int execStage = 0;
};

// The child's preparation: system calls only. It returns the step that
// failed (errno set) or 0, and may move the report descriptor (`report`);
// it may exec by itself, returning only on failure.
using ChildPrepare = std::function<int(int& report)>;

// Reads a child's output to its end, handing each line to `onLine` without
// its line feed (and a carriage return before it). Lines of up to 64 KiB; a
// longer one comes in pieces rather than stopping the reading (the child
// would block on a full pipe).
void readChildLines(int fd, const std::function<void(const std::string& line)>& onLine);

// Forks; the child prepares and execs `image`. Returns the child's pid once
// the exec took place, or the step that failed, the child then reaped.
std::expected<pid_t, StartFailure> startChild(const ExecImage& image, const StartOptions& options,
                                              const ChildPrepare& prepare);

}  // namespace velmora::platform::linuxos
