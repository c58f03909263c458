#include "platform/linux/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/linux/program_path.h"

extern char** environ;

namespace velmora::platform::linuxos {

bool ChildRun::exitedZero() const {
  return spawnError == 0 && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ChildRun::how() const {
  if (WIFEXITED(status)) return sformat("exit status %d", WEXITSTATUS(status));
  return sformat("signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

ChildRun runChild(const std::vector<std::string>& argv, Capture capture, std::chrono::milliseconds timeout,
                  std::size_t limit) {
  ChildRun r;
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int captured = capture == Capture::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  const int silenced = capture == Capture::Stdout ? STDERR_FILENO : STDOUT_FILENO;
  posix_spawn_file_actions_adddup2(&fa, fds[1], captured);
  posix_spawn_file_actions_addopen(&fa, silenced, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> store(argv);
  store[0] = program;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.spawnError = rc;
    return r;
  }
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
      r.timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (r.output.size() < limit) r.output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (r.timedOut) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace velmora::platform::linuxos
