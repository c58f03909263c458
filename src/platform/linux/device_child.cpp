/*
 * Starts a WireGuard device program as a child, with the TUN descriptor on 3, stdin on /dev/null
 * and both output streams on one pipe, inside a private mount namespace with a fresh /run. It then
 * waits until the program's UAPI socket under /proc/<pid>/root answers. LinuxDevice owns the child
 * from then on: a reader thread turns its output into log lines, and configuration goes through
 * UAPI set and get exchanges. Close unbinds sockets, stops and reaps the child, joins the reader
 * and closes the adapter, in that order.
 */
#include "platform/linux/device_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/errno_error.h"
#include "platform/linux/child_start.h"
#include "platform/linux/netlink.h"
#include "platform/linux/socket_binding_linux.h"
#include "platform/linux/uapi_client.h"
#include "platform/linux/uapi_proxy.h"
#include "platform/linux/unix_socket.h"
#include "platform/uapi_fields.h"

namespace velmora::platform::linuxos {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Strips the device's own level, name and time stamp; our logger adds its own.
std::string deviceLine(std::string line) {
  // Only the first level prefix found is stripped, and a line without one passes unchanged; the
  // stamp is recognised by its separators at 4, 7, 10 and 13, and the line must be longer than the
  // stamp's 20 characters. Example: "INFO: (wg0) " plus a stamp plus "peer up" becomes "peer up".
  for (const char* level : {"DEBUG: ", "ERROR: ", "INFO: "}) {
    if (!line.starts_with(level)) continue;
    line.erase(0, std::strlen(level));
    if (line.starts_with("(")) {
      if (auto close = line.find(") "); close != std::string::npos) line.erase(0, close + 2);
    }
    // "YYYY/MM/DD HH:MM:SS "
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':')
      line.erase(0, 20);
    break;
  }
  return line;
}

class LinuxDevice final : public WireGuardDevice {
public:
  LinuxDevice(DeviceProgram prog, std::shared_ptr<LinuxTunAdapter> adapter, pid_t pid, std::string control,
              Fd output, DeviceLogger log)
      : prog_(std::move(prog)),
        adapter_(std::move(adapter)),
        pid_(pid),
        control_(std::move(control)),
        binder_([this](const std::string& text) { return set(text); }) {
    // If the pipe cannot be made, both ends stay -1: Close then skips its wake-up write, and
    // proxies get -1 as their closing descriptor.
    if (::pipe2(closing_, O_CLOEXEC) != 0) closing_[0] = closing_[1] = -1;
    // The reader thread starts here and owns the output descriptor; only Close joins it, and the
    // destructor makes sure Close runs.
    reader_ = std::thread(
        [this, out = std::move(output), log = std::move(log)]() mutable { readOutput(out.get(), log); });
  }
  ~LinuxDevice() override {
    Close();
    for (int f : closing_) {
      if (f >= 0) ::close(f);
    }
  }

  // The binder sends its settings through the same UAPI set as IpcSet, but without the Amnezia
  // filtering.
  SocketBinder& binder() override { return binder_; }

  Result<void> IpcSet(const std::string& uapi) override {
    std::string text = uapi;
    // For programs without Amnezia support, withoutNeutralAmneziaFields removes the neutral
    // Amnezia fields first; an error from it rejects the whole set.
    if (!prog_.amnezia) {
      auto plain = withoutNeutralAmneziaFields(uapi, prog_.name);
      if (!plain) return fail(plain.error());
      text = *plain;
    }
    return set(text);
  }

  Result<std::string> IpcGet() override {
    auto answer = uapiExchange(control_, "get=1\n\n");
    if (!answer) return fail(answer.error());
    std::string body;
    if (int err = uapiErrno(*answer, &body); err != 0) {
      return fail(Error(sformat("%s: get failed: errno=%d", prog_.name, err)));
    }
    return body;
  }

  Result<void> Up() override {
    if (auto st = setLinkUp(static_cast<int>(adapter_->luid())); !st.ok()) {
      return fail(Error(sformat("bring %s up: %s", adapter_->name(), st.text)));
    }
    return {};
  }

  void IpcHandle(std::unique_ptr<UAPIConnection> conn) override {
    // closing_[0] becomes readable once Close writes its byte.
    if (conn) proxyUAPI(*conn, control_, closing_[0]);
  }

  void Close() override {
    // The mutex and closed_ make Close run once; closed_ is set first so the reader, on reaching
    // end of file, does not report an unexpected end.
    std::lock_guard lk(closeMu_);
    if (closed_) return;
    closed_ = true;
    if (closing_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(closing_[1], &b, 1);
    }
    // Sockets are unbound before the child is signalled.
    binder_.unbindAll();
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // After SIGTERM the child gets up to 3 s, checked every 10 ms, before SIGKILL and a blocking
    // wait.
    for (auto end = Clock::now() + 3s; Clock::now() < end;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // The reader ends at end of file, which comes once the child, holding the pipe's write end, is
    // gone; so it is joined only after the reap.
    if (reader_.joinable()) reader_.join();
    adapter_->close();
  }

private:
  Result<void> set(const std::string& text) {
    // The text goes between "set=1\n" and a final blank line; a nonzero errno in the answer is
    // reported with its strerror text.
    auto answer = uapiExchange(control_, "set=1\n" + text + "\n");
    if (!answer) return fail(answer.error());
    if (int err = uapiErrno(*answer); err != 0) {
      return fail(
          Error(sformat("%s refused the configuration: errno=%d (%s)", prog_.name, err, std::strerror(err))));
    }
    return {};
  }

  void readOutput(int fd, const DeviceLogger& log) {
    readChildLines(fd, [&](const std::string& line) {
      // Without a logger the lines are dropped, but reading goes on so the child never blocks on
      // the pipe.
      if (log) log(deviceLine(line));
    });
    // Nothing carries the tunnel any more; say so rather than fail silently.
    if (!closed_ && log) log(prog_.name + " ended unexpectedly: the tunnel no longer carries traffic");
  }

  DeviceProgram prog_;
  std::shared_ptr<LinuxTunAdapter> adapter_;
  const pid_t pid_;
  const std::string control_;
  std::thread reader_;
  int closing_[2] = {-1, -1};
  std::mutex closeMu_;
  // Atomic because the reader thread reads it while Close sets it.
  std::atomic<bool> closed_{false};
  MarkBinder binder_;
};

}  // namespace

Result<std::unique_ptr<WireGuardDevice>> startDevice(const DeviceProgram& prog,
                                                     std::shared_ptr<LinuxTunAdapter> tun, DeviceLogger log) {
  std::error_code ec;
  // If canonical fails, ec is set, and the empty result selects /var/run/wireguard.
  const bool varRunIsRun = std::filesystem::canonical("/var/run", ec) == "/run";
  const std::string socketDir = varRunIsRun ? "/run/wireguard" : "/var/run/wireguard";
  // "-f" keeps the program in the foreground; the environment drops every WG_ and LOG_LEVEL
  // variable and then adds the three fixed ones, WG_TUN_FD=3 naming the descriptor set up below.
  const ExecImage image({prog.path, "-f", tun->name()},
                        childEnvironment({"WG_TUN_FD=3", "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=verbose"},
                                         [](const std::string& kv) {
                                           return kv.starts_with("WG_") || kv.starts_with("LOG_LEVEL=");
                                         }));
  // The numbers continue after kStageWatchParent (1) and index the steps table below: 2 is
  // "private mount namespace", up to 6 for "start".
  enum Stage { kMountNamespace = 2, kPrivateMounts, kPrivateRun, kStreams, kStart };
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
  // Read before the fork so that the child makes only system calls.
  const int tunFd = tun->fd();
  // The device must not outlive the service, even a killed one.
  auto started = startChild(image, {.dieWithParent = true, .execStage = kStart}, [&](int&) -> int {
    ::setpgid(0, 0);
    // A private /run: the device's UAPI socket is reachable through
    // /proc/<pid>/root only, that is by root.
    if (::unshare(CLONE_NEWNS) != 0) return kMountNamespace;
    // Making every mount private first keeps the tmpfs mounts below from propagating back to the
    // service's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kPrivateMounts;
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
      return kPrivateRun;
    // When /var/run is a separate folder rather than a link to /run, it gets its own tmpfs too.
    if (!varRunIsRun &&
        ::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0) {
      return kPrivateRun;
    }
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The dup2 copies lack close-on-exec, so 0, 1 and 2 survive the exec, while devnull and out[1]
    // themselves close.
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0)
      return kStreams;
    // dup2 of 3 onto itself would keep close-on-exec set, so an adapter already on 3 has that flag
    // cleared instead.
    if (tunFd == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) return kStreams;
    } else if (::dup2(tunFd, 3) < 0) {
      return kStreams;
    }
    return 0;
  });
  ::close(out[1]);
  // The parent has dropped its write end, so this pipe reaches end of file when the child ends.
  Fd output(out[0]);
  if (!started) {
    static const char* const steps[] = {"",
                                        "watch the service",
                                        "private mount namespace",
                                        "private mounts",
                                        "private /run",
                                        "standard streams",
                                        "start"};
    // Any unknown step number is reported as "start".
    return fail(startError(started.error(), prog.name, steps, kStart));
  }
  const pid_t pid = *started;
  // Example: pid 1234, adapter wg0 and /var/run linked to /run give
  // /proc/1234/root/run/wireguard/wg0.sock.
  const std::string control =
      sformat("/proc/%d/root%s/%s.sock", static_cast<int>(pid), socketDir, tun->name());
  // The device, and with it the reader, exists before the socket answers, so start-up output is
  // logged and cannot fill the pipe; resetting it on failure runs Close, which stops and reaps the
  // child.
  auto device = std::make_unique<LinuxDevice>(prog, tun, pid, control, std::move(output), std::move(log));
  // The device is ready once its UAPI socket answers; it must be within 5 s.
  for (auto end = Clock::now() + 5s;; std::this_thread::sleep_for(20ms)) {
    if (connectUnix(control)) return std::unique_ptr<WireGuardDevice>(std::move(device));
    int status = 0;
    // A child that has already exited is caught here rather than waiting out the 5 s.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      device.reset();
      return fail(Error(sformat("%s ended during start-up (%s)", prog.name,
                                WIFEXITED(status) ? sformat("exit status %d", WEXITSTATUS(status))
                                                  : sformat("signal %d", WTERMSIG(status)))));
    }
    if (Clock::now() >= end) {
      device.reset();
      return fail(Error(sformat("%s did not start within 5 s", prog.name)));
    }
  }
}

}  // namespace velmora::platform::linuxos
