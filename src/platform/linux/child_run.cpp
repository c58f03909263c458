/*
 * Runs a program found by findUserProgram with one output stream on a pipe and the other stream
 * and stdin on /dev/null, collecting that output until end of file or the deadline. startChild
 * does the fork and exec, the preparation lambda sets up the descriptors in the child, and the
 * poll loop reads in the parent. The child is reaped before the result returns, after SIGKILL when
 * the deadline passed.
 */
#include "platform/linux/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/linux/child_start.h"
#include "platform/linux/program_path.h"

namespace velmora::platform::linuxos {

bool ChildRun::exitedZero() const {
  return spawnError == 0 && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ChildRun::how() const {
  if (WIFEXITED(status)) return sformat("exit status %d", WEXITSTATUS(status));
  // A status that is neither a normal exit nor a signal reads as "signal 0".
  return sformat("signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

namespace {

// Opens /dev/null on descriptor `fd` (in a child about to exec).
bool onDevNull(int fd, int flags) {
  const int null = ::open("/dev/null", flags);
  if (null < 0) return false;
  if (null == fd) return true;
  const bool ok = ::dup2(null, fd) >= 0;
  ::close(null);
  return ok;
}

}  // namespace

ChildRun runChild(const std::vector<std::string>& argv, Capture capture, std::chrono::milliseconds timeout,
                  std::size_t limit) {
  ChildRun r;
  // An empty argv and a name that is not found both give ENOENT, so args[0] below always exists.
  const std::string program = argv.empty() ? std::string{} : findUserProgram(argv[0]);
  if (program.empty()) {
    r.spawnError = ENOENT;
    return r;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.spawnError = errno;
    return r;
  }
  const int captured = capture == Capture::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  const int silenced = capture == Capture::Stdout ? STDERR_FILENO : STDOUT_FILENO;
  std::vector<std::string> args(argv);
  args[0] = program;
  const ExecImage image(std::move(args), childEnvironment({}));
  // A failed redirection and a failed exec both report step 1; spawnError carries the errno that
  // tells them apart.
  auto started = startChild(image, {.execStage = 1}, [&](int&) -> int {
    if (::dup2(fds[1], captured) < 0 || !onDevNull(silenced, O_WRONLY) ||
        !onDevNull(STDIN_FILENO, O_RDONLY)) {
      return 1;
    }
    return 0;
  });
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    r.spawnError = started.error().err;
    return r;
  }
  const pid_t pid = *started;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only a poll that ran out of time counts as a timeout; any other poll error ends the
      // reading with timedOut false.
      r.timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Once limit bytes are held, further reads are drained and dropped, so the child never blocks
    // on a full pipe; a chunk is appended whole, so output may end up to 4095 bytes past limit.
    if (r.output.size() < limit) r.output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (r.timedOut) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace velmora::platform::linuxos
