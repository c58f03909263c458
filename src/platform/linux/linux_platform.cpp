#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "platform/errno_error.h"
#include "platform/files.h"
#include "platform/linux/child_start.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/program_path.h"
#include "platform/linux/unix_socket.h"

extern char** environ;

namespace velmora::platform::linuxos {

namespace {

class LinuxSystem final : public System {
public:
  Result<std::string> executablePath() override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(errorf("executable path: %s", ec.message()));
    return p.string();
  }

  Result<std::string> workingDirectory() override {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return fail(errorf("working directory: %s", ec.message()));
    return p.string();
  }

  Result<std::string> userName() override {
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) != 0 || !out) {
      if (const char* u = std::getenv("USER"); u && *u) return std::string(u);
      return fail("user name: unknown user");
    }
    return std::string(out->pw_name);
  }

  Result<std::string> userConfigDir() override {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return std::string(x);
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }

  std::string tempDir() override {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
    return "/tmp";
  }

  std::string platformName() override { return "linux"; }

  Result<std::string> hostId() override {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(p);
      std::string id;
      if (in && std::getline(in, id) && !id.empty()) return id;
    }
    return fail("host id: no machine-id");
  }

  Result<std::string> hostName() override {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return fail(errnoError("host name"));
    return std::string(buf);
  }

  Result<void> setEnv(const std::string& name, const std::string& value) override {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(errnoError("setenv " + name));
    return {};
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
};

// A pipe whose read end holds `secret` and a line feed, the write end
// already closed, so the reader sees the whole line and then the end.
Result<int> secretPipe(const std::string& secret) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
  std::string line = secret + "\n";  // far below the pipe's buffer: never blocks
  ssize_t n = ::write(p[1], line.data(), line.size());
  int err = errno;
  ::close(p[1]);
  if (n != static_cast<ssize_t>(line.size())) {
    ::close(p[0]);
    return fail(errnoError("write launch secret", n < 0 ? err : EPIPE));
  }
  return p[0];
}

class LinuxProcess final : public Process {
public:
  Error replaceSelf(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& secret) override {
    const ExecImage image(args, env);
    if (!secret.empty()) {
      auto in = secretPipe(secret);
      if (!in) return in.error();
      ::dup2(*in, STDIN_FILENO);  // the copy on 0 survives the exec
      ::close(*in);
    }
    ::execve(exe.c_str(), image.argv(), image.envp());
    return errnoError("execve " + exe);
  }

  Result<void> launchElevated(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& workDir, const std::string& secret) override {
    if (exe.empty() || exe[0] != '/') {
      return fail(errorf("could not start the elevated service: %q is not an absolute path", exe));
    }
    if (auto r = spawnDetached(elevatedCommand(exe, args, ::geteuid() == 0), workDir, secret); !r) {
      return fail(errorf("could not start the elevated service: %w", r.error()));
    }
    return {};
  }

  Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir, const std::string& secret) override {
    // Looked up as an unprivileged process does: never a relative PATH entry.
    const std::string path = linuxos::findUserProgram(program);
    if (path.empty()) return fail(errnoError(sformat("start %s", program), ENOENT));
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto r = spawnDetached(std::move(argv), workDir, secret); !r) {
      return fail(errorf("start %s: %w", program, r.error()));
    }
    return {};
  }

  // Only a pipe (or socket) on standard input can carry a secret; a terminal,
  // a file or /dev/null means the process was started otherwise. The line is
  // read up to its end, at most a few seconds, and standard input is then
  // pointed at /dev/null so no child inherits the pipe.
  Result<std::optional<std::string>> takeLaunchSecret() override {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      return std::optional<std::string>();
    }
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<Error> readErr;
    while (line.size() < 512 && line.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      char buf[128];
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        readErr = errnoError("read standard input");
        break;
      }
      if (r == 0) break;
      line.append(buf, static_cast<size_t>(r));
    }
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
    if (readErr) return fail(*readErr);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::optional<std::string>();
    return std::optional<std::string>(line);
  }

private:
  // Double fork so the child is not ours and needs no reaping; the middle
  // process reports whether the exec took place. A secret reaches the child
  // on its standard input. args[0] is an absolute path.
  static Result<void> spawnDetached(std::vector<std::string> args, const std::string& workDir,
                                    const std::string& secret) {
    int in = -1;
    if (!secret.empty()) {
      auto p = secretPipe(secret);
      if (!p) return fail(p.error());
      in = *p;
    }
    const std::string program = args[0];
    const ExecImage image(std::move(args), childEnvironment({}));
    auto started = startChild(image, {.execStage = 1}, [&](int&) -> int {
      pid_t inner = ::fork();
      if (inner != 0) ::_exit(inner < 0 ? 127 : 0);
      ::setsid();
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) return 1;
      if (in >= 0 && ::dup2(in, STDIN_FILENO) < 0) return 1;
      return 0;
    });
    if (in >= 0) ::close(in);
    if (!started) {
      const auto& f = started.error();
      if (f.stage == 0) return fail(errnoError(f.call, f.err));
      // Only reported when the program did not start.
      return fail(errnoError("exec " + program, f.err));
    }
    int status = 0;
    while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork failed");
    return {};
  }
};

Result<std::string> instanceLockFolder();

// flock-based: a lock file left by a crashed client is not locked, so it never
// blocks; a file locked by a running client reports "already running". The
// file lives in a folder of this user's own: in a folder every user shares,
// anyone could hold the name and keep this user's client from starting.
class LinuxInstanceLock final : public InstanceLock {
public:
  explicit LinuxInstanceLock(std::string name) : name_(std::move(name)) {}
  ~LinuxInstanceLock() override { unlock(); }

  Result<bool> lock() override {
    if (fd_ >= 0) return true;
    if (path_.empty()) {
      auto dir = instanceLockFolder();
      if (!dir) return fail(errorf("lock %s: %w", name_, dir.error()));
      path_ = *dir + "/" + name_ + ".lock";
    }
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errnoError("open " + path_));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return false;
      return fail(errnoError("lock " + path_, err));
    }
    // Another instance may have unlinked the file between our open and
    // flock; then we hold a lock on an orphan and must start over.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::stat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      if (++attempts_ > 5) return fail("lock " + path_ + ": file keeps changing");
      return lock();
    }
    attempts_ = 0;
    fd_ = fd;
    return true;
  }

  void unlock() override {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

private:
  std::string name_;
  std::string path_;
  int fd_ = -1;
  int attempts_ = 0;
};

class LinuxInstanceLocks final : public InstanceLocks {
public:
  std::unique_ptr<InstanceLock> create(const std::string& name) override {
    return std::make_unique<LinuxInstanceLock>(name);
  }
};

// Serves the show signal on a listening socket, holding the lock that marks
// a socket file as live (-1: none); with fd -1 it serves nothing and only
// waits to be closed (the name is another user's, see listen()).
class LinuxShowSignalListener final : public ShowSignalListener {
public:
  LinuxShowSignalListener(int fd, std::string path, int lock) : fd_(fd), lock_(lock), path_(std::move(path)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~LinuxShowSignalListener() override {
    close();
    for (int f : wake_) {
      if (f >= 0) ::close(f);
    }
  }

  Result<void> accept() override {
    for (;;) {
      int fd;
      {
        std::lock_guard lk(mu_);
        if (closed_) return fail("show-signal listener closed");
        fd = fd_;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("poll"));
      }
      if (fds[1].revents) return fail("show-signal listener closed");
      if (!fds[0].revents) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errnoError("accept"));
      }
      ::close(c);
      return {};
    }
  }

  void close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto r = ::write(wake_[1], &b, 1);
    }
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (lock_ >= 0) {
      ::unlink(path_.c_str());
      ::close(lock_);
    }
  }

private:
  std::mutex mu_;
  int fd_;
  int lock_;
  std::string path_;
  int wake_[2] = {-1, -1};
  bool closed_ = false;
};

}  // namespace

namespace {

// The user's runtime folder, when it is one that only this user may enter.
std::optional<std::string> privateRuntimeDir() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || d[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::string(d);
}

// Where this user's instance lock lives: the private runtime folder, else
// "velmora" in the user's cache folder, made owner-only. A "velmora" there
// that is a link, someone else's or open to others is refused, not used.
Result<std::string> instanceLockFolder() {
  if (auto d = privateRuntimeDir()) return *d;
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') {
    cache = x;
  } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    cache = std::string(h) + "/.cache";
  } else {
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &out) != 0 || !out || !out->pw_dir ||
        out->pw_dir[0] != '/') {
      return fail("no runtime folder of this user's own and no home folder");
    }
    cache = std::string(out->pw_dir) + "/.cache";
  }
  if (auto r = makePrivateDirs(cache); !r) return fail(r.error());
  const std::string dir = cache + "/velmora";
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // independent of the umask
  } else if (errno != EEXIST) {
    return fail(errnoError("mkdir " + dir));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(errorf("%s is not a folder of this user's own", dir));
  }
  return dir;
}

}  // namespace

std::vector<std::string> elevatedCommand(const std::string& exe, const std::vector<std::string>& args,
                                         bool root) {
  // pkexec asks the desktop's agent for consent, as "runas" does on Windows,
  // and polkit matches its action on the program and each argument exactly,
  // so they go as separate words, never a string to split. A process that
  // already runs as root starts the service itself. pkexec passes standard
  // input on, which is how the secret travels.
  std::vector<std::string> cmd;
  if (!root) cmd.push_back(kPkexecPath);
  cmd.push_back(exe);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::string showSignalSocketPath(const std::string& name) {
  // Pipe names look like \\.\pipe\velmora_pipe; keep the last component.
  // In the user's own runtime folder nobody else can bind the name. Without
  // one, the socket lives in the abstract namespace (leading NUL), which has
  // no permissions: there the listener's credentials tell a stranger apart.
  std::string base = name;
  if (auto p = base.find_last_of("\\/"); p != std::string::npos) base = base.substr(p + 1);
  if (base.empty()) base = "velmora_pipe";
  if (auto dir = privateRuntimeDir()) return *dir + "/" + base;
  return std::string(1, '\0') + base + "-" + std::to_string(::getuid());
}

namespace {

// The user id of whoever listens on `path` now; empty when nobody accepts.
std::optional<uid_t> listenerUid(const std::string& path) {
  auto fd = connectUnix(path, std::chrono::seconds(2));
  if (!fd) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  bool known = ::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  return known ? cred.uid : static_cast<uid_t>(-1);
}

// A listening socket on `path`, or -1 with the reason in `err`.
int bindUnix(const std::string& path, int& err) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!unixAddress(path, addr, len)) {
    err = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

class LinuxShowSignal final : public ShowSignal {
public:
  // Fails exactly when this user's running client serves the name.
  Result<std::unique_ptr<ShowSignalListener>> listen(const std::string& name) override {
    std::string path = showSignalSocketPath(name);
    int err = 0;
    if (path[0] != '\0') {
      // In the private runtime folder a lock beside the socket tells a live
      // server from a socket file that a crashed client left behind.
      int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock < 0) return fail(errnoError("listen " + name));
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return fail(sformat("%s is already served", name));
      }
      ::unlink(path.c_str());
      int fd = bindUnix(path, err);
      if (fd < 0) {
        ::close(lock);
        return fail(errnoError("listen " + name, err));
      }
      return std::unique_ptr<ShowSignalListener>(std::make_unique<LinuxShowSignalListener>(fd, path, lock));
    }
    int fd = bindUnix(path, err);
    if (fd < 0 && err == EADDRINUSE) {
      // The abstract namespace has no permissions: anyone may hold the name.
      // Only this user's own client counts; another user's listener is
      // ignored, and this client starts without a show signal.
      auto holder = listenerUid(path);
      if (!holder || *holder == ::getuid()) return fail(sformat("%s is already served", name));
      logging::errorf("show signal: %s is held by another user (uid %d); starting without it", name,
                      static_cast<long long>(*holder));
      return std::unique_ptr<ShowSignalListener>(std::make_unique<LinuxShowSignalListener>(-1, "", -1));
    }
    if (fd < 0) return fail(errnoError("listen " + name, err));
    return std::unique_ptr<ShowSignalListener>(std::make_unique<LinuxShowSignalListener>(fd, path, -1));
  }

  void send(const std::string& name, std::chrono::milliseconds timeout) override {
    (void)connectUnix(showSignalSocketPath(name), timeout);
  }
};

}  // namespace

Platform makePlatform() {
  auto sys = std::make_shared<LinuxSystem>();
  return Platform{sys, std::make_shared<LinuxProcess>(), std::make_shared<LinuxInstanceLocks>(),
                  std::make_shared<LinuxShowSignal>()};
}

}  // namespace velmora::platform::linuxos

namespace velmora::platform {
Platform makeNativePlatform() {
  return linuxos::makePlatform();
}
}  // namespace velmora::platform
