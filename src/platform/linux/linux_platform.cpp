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
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "platform/linux/linux_platform.h"

extern char** environ;

namespace velmora::platform::linuxos {

namespace {

Error errnoError(const std::string& what, int err) {
  return errorf("%s: %s", what, std::strerror(err));
}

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
    if (gethostname(buf, sizeof buf - 1) != 0) return fail(errnoError("host name", errno));
    return std::string(buf);
  }

  Result<void> setEnv(const std::string& name, const std::string& value) override {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(errnoError("setenv " + name, errno));
    return {};
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
};

class LinuxProcess final : public Process {
public:
  Error replaceSelf(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) override {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    return errnoError("execve " + exe, errno);
  }

  Result<void> launchElevated(const std::string& exe, const std::string& params,
                              const std::string& workDir) override {
    // pkexec asks the desktop's agent for consent, as "runas" does on Windows;
    // a process that already runs as root starts the service directly. The
    // parameter string is split on blanks exactly as it was joined.
    std::vector<std::string> args = {"pkexec", exe};
    if (::geteuid() == 0) args = {exe};
    std::string cur;
    for (char c : params) {
      if (c == ' ') {
        if (!cur.empty()) args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) args.push_back(cur);
    if (auto r = spawnDetached(std::move(args), workDir); !r) {
      return fail(errorf("could not start the elevated service: %w", r.error()));
    }
    return {};
  }

  Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) override {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto r = spawnDetached(std::move(argv), workDir); !r) {
      return fail(errorf("start %s: %w", program, r.error()));
    }
    return {};
  }

private:
  // Double fork so the child is not ours and needs no reaping; the middle
  // process reports whether the exec took place.
  static Result<void> spawnDetached(std::vector<std::string> args, const std::string& workDir) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
    pid_t pid = ::fork();
    if (pid < 0) {
      int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return fail(errnoError("fork", err));
    }
    if (pid == 0) {
      ::close(report[0]);
      pid_t inner = ::fork();
      if (inner != 0) ::_exit(inner < 0 ? 127 : 0);
      ::setsid();
      int err = 0;
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        err = errno;
      } else {
        ::execvp(argv[0], argv.data());
        err = errno;
      }
      // Only reached when the program did not start.
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork failed");
    if (n == static_cast<ssize_t>(sizeof err)) return fail(errnoError("exec " + args[0], err));
    return {};
  }
};

// flock-based: a lock file left by a crashed client is not locked, so it never
// blocks; a file locked by a running client reports "already running".
class LinuxInstanceLock final : public InstanceLock {
public:
  explicit LinuxInstanceLock(std::string path) : path_(std::move(path)) {}
  ~LinuxInstanceLock() override { unlock(); }

  Result<bool> lock() override {
    if (fd_ >= 0) return true;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errnoError("open " + path_, errno));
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
  std::string path_;
  int fd_ = -1;
  int attempts_ = 0;
};

class LinuxInstanceLocks final : public InstanceLocks {
public:
  explicit LinuxInstanceLocks(std::shared_ptr<System> sys) : sys_(std::move(sys)) {}
  std::unique_ptr<InstanceLock> create(const std::string& name) override {
    return std::make_unique<LinuxInstanceLock>(sys_->tempDir() + "/" + name + ".lock");
  }

private:
  std::shared_ptr<System> sys_;
};

class LinuxShowSignalListener final : public ShowSignalListener {
public:
  LinuxShowSignalListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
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
        return fail(errnoError("poll", errno));
      }
      if (fds[1].revents) return fail("show-signal listener closed");
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errnoError("accept", errno));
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
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

private:
  std::mutex mu_;
  int fd_;
  std::string path_;
  int wake_[2] = {-1, -1};
  bool closed_ = false;
};

}  // namespace

std::string showSignalSocketPath(const std::string& name) {
  // Pipe names look like \\.\pipe\velmora_pipe; keep the last component. The
  // socket lives in the abstract namespace (leading NUL): it vanishes with its
  // process, so a crashed client leaves nothing stale, and binding fails
  // exactly when someone serves the name. The user id keeps users apart.
  std::string base = name;
  if (auto p = base.find_last_of("\\/"); p != std::string::npos) base = base.substr(p + 1);
  if (base.empty()) base = "velmora_pipe";
  return std::string(1, '\0') + base + "-" + std::to_string(::getuid());
}

namespace {

int connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LinuxShowSignal final : public ShowSignal {
public:
  Result<std::unique_ptr<ShowSignalListener>> listen(const std::string& name) override {
    std::string path = showSignalSocketPath(name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errnoError("socket", errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return fail("show-signal path too long");
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EADDRINUSE) return fail(sformat("%s is already served", name));
      return fail(errnoError("listen " + name, err));
    }
    return std::unique_ptr<ShowSignalListener>(std::make_unique<LinuxShowSignalListener>(fd, path));
  }

  void send(const std::string& name, std::chrono::milliseconds timeout) override {
    int fd = connectUnix(showSignalSocketPath(name), timeout);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Platform makePlatform() {
  auto sys = std::make_shared<LinuxSystem>();
  return Platform{sys, std::make_shared<LinuxProcess>(), std::make_shared<LinuxInstanceLocks>(sys),
                  std::make_shared<LinuxShowSignal>()};
}

}  // namespace velmora::platform::linuxos

namespace velmora::platform {
Platform makeNativePlatform() {
  return linuxos::makePlatform();
}
}  // namespace velmora::platform
