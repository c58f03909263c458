#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/locale_source.h"

extern char** environ;

namespace velmora::platform {

namespace {

// A helper that prints a locale name answers at once; one that hangs is
// ended rather than holding up start-up.
constexpr std::chrono::seconds kCommandTimeout{5};

class LinuxLocaleSource final : public LocaleSource {
public:
  Result<std::string> userDefaultLocaleName() override {
    return fail("GetUserDefaultLocaleName: not available on linux");
  }

  Result<std::string> commandOutput(const std::string& program,
                                    const std::vector<std::string>& args) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: %s", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return fail(errorf("run %s: %s", program, std::strerror(rc)));
    }

    std::string out;
    bool timedOut = false;
    auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        timedOut = n == 0;
        break;
      }
      char buf[4096];
      ssize_t got = read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return fail(errorf("run %s: timed out", program));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return fail(errorf("run %s: exit status %d", program, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return out;
  }

  Result<std::string> readFile(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errorf("open %s: %s", path, std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(errorf("read %s: failed", path));
    return ss.str();
  }
};

}  // namespace

std::shared_ptr<LocaleSource> makeNativeLocaleSource() {
  return std::make_shared<LinuxLocaleSource>();
}

}  // namespace velmora::platform
