/*
 * Starts child programs by fork and exec, and reports any step the child fails back to the parent
 * through a close-on-exec pipe. ExecImage builds the exec arrays before the fork, childEnvironment
 * builds the environment list for it, and startChild runs the caller's preparation in the child.
 * startError turns a StartFailure into a message, and readChildLines splits a child's output into
 * lines.
 */
#include "platform/linux/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errno_error.h"

extern char** environ;

namespace velmora::platform::linuxos {

ExecImage::ExecImage(std::vector<std::string> args, std::vector<std::string> env)
    : args_(std::move(args)), env_(std::move(env)) {
  // The pointers point into args_ and env_, which are never resized afterwards; this is also why
  // copying is deleted.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra,
                                          const std::function<bool(const std::string&)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (drop && drop(kv)) continue;
    // The name keeps its '=', so "PATH=/usr/bin" gives way to an extra "PATH=/bin" but "PATHS=x"
    // does not; an entry without '=' gets an empty name, which every extra entry matches.
    const auto name = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced |= x.starts_with(name);
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Error startError(const StartFailure& failure, const std::string& who, std::span<const char* const> steps,
                 int fallback) {
  if (failure.stage == 0) return errnoError(failure.call, failure.err);
  // Example: with seven step names, stage 6 is named by steps[6], while stage 7 or a negative
  // stage is named by steps[fallback].
  const bool known = failure.stage >= 1 && static_cast<std::size_t>(failure.stage) < steps.size();
  return errnoError(who + ": " + steps[static_cast<std::size_t>(known ? failure.stage : fallback)],
                    failure.err);
}

void readChildLines(int fd, const std::function<void(const std::string& line)>& onLine) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      auto nl = pending.find('\n');
      if (nl == std::string::npos && pending.size() < kMaxLine) break;
      // A 70 KiB line is passed on as a 64 KiB piece and then its rest; a newline exactly at
      // kMaxLine is dropped with the piece, and one beyond it stays for a later pass.
      const std::size_t take = nl == std::string::npos ? kMaxLine : std::min(nl, kMaxLine);
      std::string line = pending.substr(0, take);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(line);
      pending.erase(0, nl != std::string::npos && nl <= kMaxLine ? take + 1 : take);
    }
  }
  // A last line without a line feed is still delivered, with any carriage return kept.
  if (!pending.empty()) onLine(pending);
}

std::expected<pid_t, StartFailure> startChild(const ExecImage& image, const StartOptions& options,
                                              const ChildPrepare& prepare) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(StartFailure{0, errno, "pipe"});
  // Taken before the fork so the child can tell whether its parent changed before PR_SET_PDEATHSIG
  // took hold.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int fd = report[1];
    auto die = [&](int stage) {
      const int msg[2] = {stage, errno};
      // The child sends {stage, errno} and exits with 127; errno is read into msg before write can
      // change it.
      [[maybe_unused]] auto n = ::write(fd, msg, sizeof msg);
      ::_exit(127);
    };
    // The check catches a parent that ended before the signal was armed.
    if (options.dieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
      die(kStageWatchParent);
    }
    if (prepare) {
      if (const int stage = prepare(fd); stage != 0) die(stage);
    }
    ::execve(image.path(), image.argv(), image.envp());
    die(options.execStage);
  }
  // Saved before close can overwrite errno.
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(StartFailure{0, forkErr, "fork"});
  }
  // The pipe ends with the exec (close-on-exec) or carries the failed step.
  int msg[2] = {0, 0};
  ssize_t got;
  while ((got = ::read(report[0], msg, sizeof msg)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // End of file means the exec closed the pipe; a read error other than EINTR is also taken as a
  // start.
  if (got <= 0) return pid;
  // Reaps the child, which has already exited with 127, so a failed start leaves no zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(StartFailure{msg[0], msg[1], ""});
}

}  // namespace velmora::platform::linuxos
