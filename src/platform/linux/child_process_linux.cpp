// Child processes on Linux. Every child is forked by one thread of the
// launcher's own: Linux sends PR_SET_PDEATHSIG when the thread that forked a
// child ends, so children die with the launcher, with the service process
// and with an exec() that replaces it, whether it ends cleanly or is killed.
// A child is reaped only under its lock after it has been seen to end, so a
// signal never reaches a recycled process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/child_process.h"
#include "platform/linux/program_path.h"

extern char** environ;

namespace velmora::platform::linuxos {

namespace {

using namespace std::chrono_literals;

Error errnoError(const std::string& what, int err = errno) {
  return Error(sformat("%s: %s", what, std::strerror(err)));
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return sformat("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return sformat("signal %d", WTERMSIG(status));
  return "ended";
}

class LinuxChild final : public ChildProcess {
public:
  LinuxChild(pid_t pid, int output, ChildLineHandler onLine) : pid_(pid) {
    reader_ = std::thread([this, output, onLine = std::move(onLine)] { readAndReap(output, onLine); });
  }
  ~LinuxChild() override { stop(3s); }

  int pid() const override { return pid_; }

  std::optional<std::string> exited() override {
    std::lock_guard lk(mu_);
    if (!reaped_) return std::nullopt;
    return how_;
  }

  bool wait(const Context& ctx) override {
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reaped_ || ctx.done(); });
    return reaped_;
  }

  void stop(std::chrono::milliseconds grace) override {
    std::lock_guard stopping(stopMu_);
    {
      std::unique_lock lk(mu_);
      if (!reaped_) {
        ::kill(pid_, SIGTERM);
        if (!cv_.wait_for(lk, grace, [&] { return reaped_; })) {
          ::kill(pid_, SIGKILL);
          cv_.wait(lk, [&] { return reaped_; });
        }
      }
    }
    if (reader_.joinable()) reader_.join();
  }

private:
  void readAndReap(int fd, const ChildLineHandler& onLine) {
    // Lines of up to 64 KiB; a longer one comes in pieces rather than
    // stopping the reading (the child would block on a full pipe).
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
        const std::size_t take = nl == std::string::npos ? kMaxLine : nl;
        std::string line = pending.substr(0, take);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (onLine) onLine(line);
        pending.erase(0, nl == std::string::npos ? take : take + 1);
      }
    }
    if (!pending.empty() && onLine) onLine(pending);
    ::close(fd);
    // Seen ended, but left unreaped until the lock is held: stop() signals
    // only a process that is still ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    how_ = describeStatus(status);
    reaped_ = true;
    cv_.notify_all();
  }

  const pid_t pid_;
  std::mutex stopMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  std::string how_;
  std::thread reader_;
};

class LinuxChildLauncher final : public ChildLauncher {
public:
  LinuxChildLauncher() {
    spawner_ = std::thread([this] { spawnLoop(); });
  }
  ~LinuxChildLauncher() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    spawner_.join();
  }

  Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec, ChildLineHandler onLine) override {
    auto spawned = spawn(spec);
    if (!spawned) return fail(spawned.error());
    auto [pid, output, input] = *spawned;
    auto child = std::make_unique<LinuxChild>(pid, output, std::move(onLine));
    auto fed = feed(input, spec.input);
    ::close(input);
    if (!fed) {
      child->stop(0ms);
      return fail(errorf("%s: standard input: %w", spec.program, fed.error()));
    }
    return std::unique_ptr<ChildProcess>(std::move(child));
  }

private:
  struct Spawned {
    pid_t pid;
    int output;  // read end of standard output and error
    int input;   // our end of standard input
  };

  // Written whole to the child's standard input (a socket, so a child that
  // died early gives an error rather than SIGPIPE), then closed for writing.
  static Result<void> feed(int fd, const std::string& text) {
    std::size_t off = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(errnoError("write"));
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("the child does not read it");
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    ::shutdown(fd, SHUT_WR);
    return {};
  }

  Result<Spawned> spawn(const ChildSpec& spec) {
    const std::string path = findSystemProgram(spec.program);
    if (path.empty()) return fail(errorf("%s: %s", spec.program, std::strerror(ENOENT)));
    // Everything the child needs is made before fork: the child of a
    // threaded process may only make system calls.
    std::vector<std::string> args = {path};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      const auto name = kv.substr(0, kv.find('=') + 1);
      bool replaced = false;
      for (const auto& x : spec.env) replaced |= x.starts_with(name);
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), spec.env.begin(), spec.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], in[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      auto e = errnoError("socketpair");
      ::close(out[0]);
      ::close(out[1]);
      return fail(e);
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
      auto e = errnoError("pipe");
      for (int f : {out[0], out[1], in[0], in[1]}) ::close(f);
      return fail(e);
    }
    const bool privateFiles = spec.privateFiles;
    pid_t pid = -1;
    int forkErr = 0;
    onSpawner([&] {
      const pid_t parent = ::getpid();
      pid = ::fork();
      if (pid < 0) forkErr = errno;
      if (pid != 0) return;
      auto die = [&](int stage) {
        const int msg[2] = {stage, errno};
        [[maybe_unused]] auto n = ::write(report[1], msg, sizeof msg);
        ::_exit(127);
      };
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) die(1);
      // Out of the service's process group: a terminal's interrupt goes to
      // the service, which ends its children itself.
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (privateFiles) ::umask(077);
      if (::dup2(in[1], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 ||
          ::dup2(report[1], 3) < 0) {
        die(2);
      }
      // Nothing else of the service's reaches the child (a TUN descriptor
      // held by a child would keep its adapter alive).
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      report[1] = 3;
      ::execve(argv[0], argv.data(), envp.data());
      die(3);
    });
    ::close(out[1]);
    ::close(in[1]);
    ::close(report[1]);
    if (pid < 0) {
      ::close(out[0]);
      ::close(in[0]);
      ::close(report[0]);
      return fail(errnoError("fork", forkErr));
    }
    int msg[2] = {0, 0};
    ssize_t got;
    while ((got = ::read(report[0], msg, sizeof msg)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
      ::close(out[0]);
      ::close(in[0]);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      static const char* stages[] = {"", "watch the service", "standard streams", "start"};
      const int stage = msg[0] >= 1 && msg[0] <= 3 ? msg[0] : 3;
      return fail(errorf("%s: %s: %s", path, stages[stage], std::strerror(msg[1])));
    }
    return Spawned{pid, out[0], in[0]};
  }

  void onSpawner(std::function<void()> job) {
    std::unique_lock lk(mu_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard lk2(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lk, [&] { return done; });
  }

  void spawnLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread spawner_;
};

}  // namespace

}  // namespace velmora::platform::linuxos

namespace velmora::platform {

std::shared_ptr<ChildLauncher> makeNativeChildLauncher() {
  return std::make_shared<linuxos::LinuxChildLauncher>();
}

}  // namespace velmora::platform
