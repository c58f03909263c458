/*
 * Answers locale lookups on Linux. There is no per-user default locale name here, so that query
 * always fails. Helper programs run with only their stdout captured and a five-second limit. Files
 * are read whole in binary mode. makeNativeLocaleSource returns a new instance on each call.
 */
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
#include "platform/errno_error.h"
#include "platform/linux/child_run.h"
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
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // argv[0] is the program name as given, followed by the caller's arguments in order.
    auto r = linuxos::runChild(argv, linuxos::Capture::Stdout, kCommandTimeout);
    if (r.spawnError) return fail(errnoError(sformat("run %s", program), r.spawnError));
    if (r.timedOut) return fail(errorf("run %s: timed out", program));
    // Both a non-zero exit and death by a signal fail here. The reported status is -1 when the
    // child did not exit normally, because WEXITSTATUS means something only after WIFEXITED.
    if (!r.exitedZero()) {
      return fail(
          errorf("run %s: exit status %d", program, WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1));
    }
    return r.output;
  }

  Result<std::string> readFile(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errnoError(sformat("open %s", path)));
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only bad() counts as a read failure. An empty file still returns an empty string: the
    // failbit it sets falls on ss, not on in.
    if (in.bad()) return fail(errorf("read %s: failed", path));
    return ss.str();
  }
};

}  // namespace

std::shared_ptr<LocaleSource> makeNativeLocaleSource() {
  return std::make_shared<LinuxLocaleSource>();
}

}  // namespace velmora::platform
