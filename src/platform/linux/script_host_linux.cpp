// Tunnel scripts: run through /bin/sh, and only when the administrator's
// gate file allows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/errno_error.h"
#include "platform/linux/child_start.h"
#include "platform/linux/fd.h"
#include "platform/linux/tunnel_linux.h"

namespace velmora::platform::linuxos {

namespace {

namespace fs = std::filesystem;

// Whether every folder from the root down to `path`'s, and the file itself,
// can be changed by root alone (sticky folders like /tmp count as safe).
bool rootOnlyPath(const std::string& path) {
  // Normalising resolves "." and ".." textually, so "/a/../b" becomes "/b"; a relative path fails
  // outright.
  fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute()) return false;
  fs::path walk = "/";
  for (auto it = p.begin(); it != p.end(); ++it) {
    // The first element of an absolute path is the root, so walk starts as "/".
    if (it != p.begin()) walk /= *it;
    struct stat st {};
    // lstat does not follow links; any link or non-root owner anywhere on the way fails the check.
    if (::lstat(walk.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0) return false;
    const bool last = std::next(it) == p.end();
    // The file must be a regular file that neither group nor others may write.
    if (last) return S_ISREG(st.st_mode) && !(st.st_mode & (S_IWGRP | S_IWOTH));
    if (!S_ISDIR(st.st_mode)) return false;
    // A folder that group or others may write passes only when it has the sticky bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return false;
  }
  return false;
}

class LinuxScriptHost final : public ScriptHost {
public:
  explicit LinuxScriptHost(std::string gate) : gate_(std::move(gate)) {}

  bool allowed() override {
    // The gate's path is checked on every call, before its content is read.
    if (!rootOnlyPath(gate_)) return false;
    std::ifstream in(gate_);
    long long v = 0;
    // The file must start with an integer. Any non-zero value allows; 0, an empty file or leading
    // text refuses.
    return static_cast<bool>(in >> v) && v != 0;
  }

  Result<int> run(const std::string& command, const std::vector<std::string>& extraEnv,
                  const std::function<void(const std::string& line)>& onLine) override {
    int out[2];
    // Both ends are close-on-exec. The child keeps the write end only through dup2 onto 1 and 2,
    // which clears that flag on the copies.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
    const ExecImage image({"/bin/sh", "-c", command}, childEnvironment(extraEnv));
    auto started = startChild(image, {.execStage = 1}, [&](int&) -> int {
      const int devnull = ::open("/dev/null", O_RDWR);
      // Standard input comes from /dev/null, while output and errors share the pipe.
      if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) return 1;
      if (devnull != 0) ::close(devnull);
      return 0;
    });
    ::close(out[1]);
    // The parent's write end is already closed, so the read sees end of file once the shell and
    // its children close theirs.
    Fd reader(out[0]);
    if (!started) return fail(errnoError("start /bin/sh", started.error().err));
    const pid_t pid = *started;
    readChildLines(reader.get(), onLine);
    int status = 0;
    // Retries on EINTR, so a signal does not leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(errnoError("wait"));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Shell-style status for a signal: SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
  }

private:
  std::string gate_;
};

}  // namespace

std::shared_ptr<ScriptHost> makeScriptHost(std::string gatePath) {
  return std::make_shared<LinuxScriptHost>(std::move(gatePath));
}

}  // namespace velmora::platform::linuxos
