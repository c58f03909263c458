#pragma once
// External components the service runs as child processes (the proxy engine,
// the mesh node): started with a text on standard input, their output read
// line by line, watched by their process id, ended on every way out and never
// left running after the service, even a killed one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::platform {

struct ChildSpec {
  // An absolute path, or a name looked up in the system's own program
  // folders: the service never follows a PATH its starter chose.
  std::string program;
  std::vector<std::string> args;
  // Written to standard input, which is then closed.
  std::string input;
  // "NAME=value" entries added to (or replacing in) the service's environment.
  std::vector<std::string> env;
  // Files the child creates are private to the service's account.
  bool privateFiles = false;
  // A child that needs none of the service's privilege runs under this
  // account instead (Linux, when the service is root): that account's own
  // group and no other, no capabilities, no new privileges, and a new empty
  // working folder the account owns, which goes with the child. When the
  // account does not exist, "nobody"; an account of root's is refused.
  // Empty: the service's own account and folder.
  std::string user;
};

// Each line of standard output and standard error, in order per stream,
// without its line end. Called on the child's reader thread.
using ChildLineHandler = std::function<void(const std::string& line)>;

class ChildProcess {
public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // The exit description ("exit status N", "signal N") once the child has
  // ended and its output has been read to the end; empty while it runs.
  virtual std::optional<std::string> exited() = 0;
  // Waits for the end; false when ctx ended first.
  virtual bool wait(const Context& ctx) = 0;
  // Asks the child to end, waits `grace`, then kills it; returns once it is
  // gone and its output read. Repeated calls do nothing.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

struct ChildRunResult {
  std::string output;  // standard output and error
  std::string how;     // "exit status N", "signal N"
  bool exitedZero = false;
};

class ChildLauncher {
public:
  virtual ~ChildLauncher() = default;
  // Starts a watched child. The child ends at the latest with this launcher
  // or with the service process.
  virtual Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec, ChildLineHandler onLine) = 0;
  // Runs a short command to its end within `limit` (then it is killed).
  Result<ChildRunResult> run(const ChildSpec& spec, std::chrono::milliseconds limit);
};

// The binding of the operating system this was built for.
std::shared_ptr<ChildLauncher> makeNativeChildLauncher();

}  // namespace velmora::platform
