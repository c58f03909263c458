#include "platform/linux/system_proxy_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace velmora::platform {

namespace linuxos {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";

bool sessionBusAvailable() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st {};
    std::string bus = std::string(r) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

// A GVariant string literal, so the value reaches the key as text whatever it holds.
std::string variantString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class LinuxSystemProxy final : public SystemProxy {
public:
  LinuxSystemProxy(std::string program, std::chrono::milliseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {}

  Result<void> setProxyServer(const std::string& value) override {
    // Only a SOCKS address "socks5://host:port" has a place in the desktop's settings.
    std::string rest;
    for (const char* scheme : {"socks5://", "socks://"}) {
      if (value.starts_with(scheme)) rest = value.substr(std::strlen(scheme));
    }
    auto colon = rest.rfind(':');
    if (rest.empty() || colon == std::string::npos || colon == 0) {
      return fail(errorf("unsupported proxy address %q", value));
    }
    std::string host = rest.substr(0, colon);
    std::string portText = rest.substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
      return fail(errorf("unsupported proxy address %q", value));
    }
    if (auto r = set(kSocksSchema, "host", variantString(host)); !r) return r;
    return set(kSocksSchema, "port", std::to_string(port));
  }

  Result<void> setProxyEnable(bool enabled) override {
    return set(kSchema, "mode", variantString(enabled ? "manual" : "none"));
  }

  Result<void> setAutoConfigURL(const std::string& url) override {
    return set(kSchema, "autoconfig-url", variantString(url));
  }

private:
  Result<void> set(const char* schema, const char* key, const std::string& value) {
    if (!sessionBusAvailable()) return fail("no session bus for the desktop's proxy settings");
    std::vector<std::string> args = {program_, "set", schema, key, value};
    return run(args);
  }

  // Runs the program without a shell, collects its error output for the
  // message, and waits at most timeout_.
  Result<void> run(std::vector<std::string> args) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errorf("pipe: %s", std::strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(errPipe[1]);
    if (rc != 0) {
      ::close(errPipe[0]);
      return fail(errorf("start %s: %s", program_, std::strerror(rc)));
    }

    std::string errText;
    bool timedOut = false;
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{errPipe[0], POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        timedOut = n == 0;
        break;
      }
      char buf[512];
      ssize_t got = ::read(errPipe[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (errText.size() < 4096) errText.append(buf, static_cast<size_t>(got));
    }
    ::close(errPipe[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut)
      return fail(
          errorf("%s set %s %s: no answer within %v ms", program_, args[2], args[3], timeout_.count()));
    while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r')) errText.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::string how = WIFEXITED(status) ? sformat("exit status %d", WEXITSTATUS(status))
                                        : sformat("signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (!errText.empty()) how += ": " + errText;
    return fail(errorf("%s set %s %s: %s", program_, args[2], args[3], how));
  }

  std::string program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SystemProxy> makeSystemProxy(std::string program, std::chrono::milliseconds timeout) {
  return std::make_shared<LinuxSystemProxy>(std::move(program), timeout);
}

}  // namespace linuxos

std::shared_ptr<SystemProxy> makeNativeSystemProxy() {
  return linuxos::makeSystemProxy();
}

}  // namespace velmora::platform
