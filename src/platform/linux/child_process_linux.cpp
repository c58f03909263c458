// Child processes on Linux. Every child is forked by one thread of the
// launcher's own: Linux sends PR_SET_PDEATHSIG when the thread that forked a
// child ends, so children die with the launcher, with the service process
// and with an exec() that replaces it, whether it ends cleanly or is killed.
// A child is reaped only under its lock after it has been seen to end, so a
// signal never reaches a recycled process id.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/child_process.h"
#include "platform/errno_error.h"
#include "platform/linux/child_start.h"
#include "platform/linux/program_path.h"

namespace velmora::platform::linuxos {

namespace {

using namespace std::chrono_literals;

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return sformat("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return sformat("signal %d", WTERMSIG(status));
  return "ended";
}

// The account a child runs under instead of the service's.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<Account> lookupAccount(const std::string& wanted) {
  for (const std::string& name : {wanted, std::string("nobody")}) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 && rc != ENOENT && rc != ESRCH) return fail(errnoError(sformat("account %q", name), rc));
    if (!found) continue;
    // Root's account or group would hand the child back what it is meant
    // to lose (root's files, whatever their mode for others).
    if (pw.pw_uid == 0 || pw.pw_gid == 0) return fail(sformat("the account %q is root's", name));
    if (name != wanted) logging::infof("The account %s does not exist; running as %s", wanted, name);
    return Account{name, pw.pw_uid, pw.pw_gid};
  }
  return fail(sformat("neither the account %q nor \"nobody\" exists", wanted));
}

// A sealed copy of the program in memory, which carries no file
// capabilities. Run as another account, a program that has them would lose
// its parent-death signal (the kernel treats it like a set-user-ID one) and,
// without new privileges, would not get them anyway.
Result<int> anonymousCopy(const std::string& path) {
  const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(errnoError(path));
  struct stat st {};
  const int mem = ::memfd_create("velmora-child", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mem < 0 || ::fstat(src, &st) != 0) {
    auto e = errnoError(path);
    ::close(src);
    if (mem >= 0) ::close(mem);
    return fail(e);
  }
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = ::sendfile(mem, src, nullptr, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = errnoError(path, n < 0 ? errno : EIO);
      ::close(src);
      ::close(mem);
      return fail(e);
    }
    left -= n;
  }
  ::close(src);
  ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return mem;
}

// Removes what `dir` holds without following a link anywhere, as deep as
// `depth` levels; the account that wrote there may have left anything.
void emptyFolder(int dir, int depth) {
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    if (::unlinkat(dir, n.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
    const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    emptyFolder(sub, depth - 1);
    ::close(sub);
    ::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
  }
}

// A child's own working folder: "work" inside a folder of the service's
// (velmora-ACCOUNT.XXXXXX in the temporary folder, closed to others), so the
// account owns its folder but cannot move it away. Removed with the child.
class WorkFolder {
public:
  static Result<std::unique_ptr<WorkFolder>> make(const Account& account, bool chown) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string outer = (base / ("velmora-" + account.name + ".XXXXXX")).string();
    if (!::mkdtemp(outer.data())) return fail(errnoError("working folder"));
    auto folder = std::unique_ptr<WorkFolder>(new WorkFolder(outer));
    folder->outer_ = ::open(outer.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (folder->outer_ < 0 || ::fstat(folder->outer_, &st) != 0) return fail(errnoError("working folder"));
    // Made just now by us; anything else is someone's plant.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail("working folder: not our own");
    if (::mkdirat(folder->outer_, "work", 0700) != 0) return fail(errnoError("working folder"));
    folder->inner_ = ::openat(folder->outer_, "work", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder->inner_ < 0) return fail(errnoError("working folder"));
    if (chown && ::fchown(folder->inner_, account.uid, account.gid) != 0) {
      return fail(errnoError("working folder"));
    }
    return folder;
  }

  ~WorkFolder() {
    if (inner_ >= 0) {
      emptyFolder(inner_, 16);
      ::close(inner_);
      ::unlinkat(outer_, "work", AT_REMOVEDIR);
    }
    if (outer_ >= 0) ::close(outer_);
    ::rmdir(outerPath_.c_str());
  }

  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  int fd() const { return inner_; }
  std::string path() const { return outerPath_ + "/work"; }

private:
  explicit WorkFolder(std::string outer) : outerPath_(std::move(outer)) {}
  std::string outerPath_;
  int outer_ = -1;
  int inner_ = -1;
};

class LinuxChild final : public ChildProcess {
public:
  LinuxChild(pid_t pid, int output, ChildLineHandler onLine, std::unique_ptr<WorkFolder> work)
      : pid_(pid), work_(std::move(work)) {
    reader_ = std::thread([this, output, onLine = std::move(onLine)] { readAndReap(output, onLine); });
  }
  ~LinuxChild() override {
    stop(3s);
    work_.reset();  // only once the child is gone
  }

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
    readChildLines(fd, [&](const std::string& line) {
      if (onLine) onLine(line);
    });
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
  std::unique_ptr<WorkFolder> work_;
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
    auto& [pid, output, input, work] = *spawned;
    auto child = std::make_unique<LinuxChild>(pid, output, std::move(onLine), std::move(work));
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
    std::unique_ptr<WorkFolder> work;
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
    if (path.empty()) return fail(errnoError(sformat("%s", spec.program), ENOENT));
    // Everything the child needs is made before fork: the child of a
    // threaded process may only make system calls.
    std::vector<std::string> args = {path};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> extraEnv = spec.env;
    // A service that is not root has no privilege to give away: the child
    // keeps its account, and still gets its folder and no new privileges.
    const bool ownAccount = !spec.user.empty();
    const bool switchAccount = ownAccount && ::geteuid() == 0;
    Account account;
    std::unique_ptr<WorkFolder> work;
    if (ownAccount) {
      if (switchAccount) {
        auto a = lookupAccount(spec.user);
        if (!a) return fail(errorf("%s: %w", spec.program, a.error()));
        account = *a;
      } else {
        account = {spec.user, ::geteuid(), ::getegid()};
      }
      auto w = WorkFolder::make(account, switchAccount);
      if (!w) return fail(errorf("%s: %w", spec.program, w.error()));
      work = std::move(*w);
      extraEnv.push_back("HOME=" + work->path());
    }
    const ExecImage exec(std::move(args), childEnvironment(extraEnv));

    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      auto e = errnoError("socketpair");
      ::close(out[0]);
      ::close(out[1]);
      return fail(e);
    }
    const bool privateFiles = spec.privateFiles;
    const int workFd = work ? work->fd() : -1;
    int image = -1;
    if (switchAccount && ::getxattr(path.c_str(), "security.capability", nullptr, 0) > 0) {
      auto copy = anonymousCopy(path);
      if (!copy) {
        for (int f : {out[0], out[1], in[0], in[1]}) ::close(f);
        return fail(copy.error());
      }
      image = *copy;
    }
    enum Stage { kStreams = 2, kStart, kWorkFolder, kAccount, kNoNewPrivs };
    std::expected<pid_t, StartFailure> started;
    onSpawner([&] {
      const pid_t parent = ::getpid();
      started = startChild(exec, {.dieWithParent = true, .execStage = kStart}, [&](int& report) -> int {
        if (workFd >= 0 && ::fchdir(workFd) != 0) return kWorkFolder;
        // Above the standard streams and the report, out of their way.
        const int program = image >= 0 ? ::fcntl(image, F_DUPFD_CLOEXEC, 10) : -1;
        if (image >= 0 && program < 0) return kStart;
        // Out of the service's process group: a terminal's interrupt goes to
        // the service, which ends its children itself.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (privateFiles) ::umask(077);
        if (::dup2(in[1], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 || ::dup2(report, 3) < 0) {
          return kStreams;
        }
        // Nothing else of the service's reaches the child (a TUN descriptor
        // held by a child would keep its adapter alive).
        if (program >= 0) {
          ::syscall(SYS_close_range, 4U, static_cast<unsigned>(program - 1), 0U);
          ::syscall(SYS_close_range, static_cast<unsigned>(program + 1), ~0U, 0U);
        } else {
          ::syscall(SYS_close_range, 4U, ~0U, 0U);
        }
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        report = 3;
        if (switchAccount) {
          // Leaving root clears the capabilities. The system calls themselves:
          // the C library's wrappers would try to reach the other threads of a
          // process this child no longer has.
          if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, account.gid) != 0 ||
              ::syscall(SYS_setuid, account.uid) != 0 || ::getuid() != account.uid ||
              ::geteuid() != account.uid) {
            return kAccount;
          }
          // A change of account clears the parent-death signal.
          if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return kStageWatchParent;
        }
        if (ownAccount && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kNoNewPrivs;
        if (program >= 0) {
          ::syscall(SYS_execveat, program, "", exec.argv(), exec.envp(), AT_EMPTY_PATH);
          return kStart;
        }
        return 0;
      });
    });
    ::close(out[1]);
    ::close(in[1]);
    if (image >= 0) ::close(image);
    if (!started) {
      ::close(out[0]);
      ::close(in[0]);
      static const char* const steps[] = {"",
                                          "watch the service",
                                          "standard streams",
                                          "start",
                                          "enter its working folder",
                                          "take its account",
                                          "give up new privileges"};
      return fail(startError(started.error(), path, steps, kStart));
    }
    const pid_t pid = *started;
    return Spawned{pid, out[0], in[0], std::move(work)};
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
