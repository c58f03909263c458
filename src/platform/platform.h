#pragma once
// Interfaces of everything OS-specific. Business code talks to these only;
// the composition root picks the Linux, Windows or in-memory binding.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// Facts about the process, the user and the machine.
class System {
public:
  virtual ~System() = default;
  virtual Result<std::string> executablePath() = 0;
  virtual Result<std::string> workingDirectory() = 0;
  virtual Result<std::string> userName() = 0;
  // The user's configuration folder (XDG_CONFIG_HOME / %AppData%).
  virtual Result<std::string> userConfigDir() = 0;
  virtual std::string tempDir() = 0;
  // "windows", "linux", … as the system-information facility names it.
  virtual std::string platformName() = 0;
  virtual Result<std::string> hostId() = 0;
  virtual Result<std::string> hostName() = 0;
  // The process environment as "NAME=value" entries.
  virtual std::vector<std::string> environment() = 0;
  // Sets a variable of this process (inherited by its children).
  virtual Result<void> setEnv(const std::string& name, const std::string& value) = 0;
};

// A launch secret is a line of text a process hands to the process it starts
// and to no other: on its standard input on Linux; on Windows through a pipe
// that only an elevated process started by this one can read, or on standard
// input to a replacement.
class Process {
public:
  virtual ~Process() = default;
  // Replaces this process with a fresh run of `exe` (argv[0] included in
  // `args`), handing it `secret`. Returns only on failure.
  virtual Error replaceSelf(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& secret) = 0;
  // Starts `exe` (an absolute path) elevated with `args` (argv[0] not
  // included), each passed on as one argument exactly as given, handing it
  // `secret`, without waiting for it.
  virtual Result<void> launchElevated(const std::string& exe, const std::vector<std::string>& args,
                                      const std::string& workDir, const std::string& secret) = 0;
  // Starts `program` with `args` (argv[0] not included) as this user,
  // detached, without a console window and without waiting for it, handing
  // it `secret` as launchElevated does.
  virtual Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& workDir, const std::string& secret) = 0;
  // The secret this process was handed by the process that started it, read
  // once; empty when it was started otherwise.
  virtual Result<std::optional<std::string>> takeLaunchSecret() = 0;
};

// The single-instance lock: either this process holds it, or another
// instance already runs.
class InstanceLock {
public:
  virtual ~InstanceLock() = default;
  // Ok(true): held; Ok(false): another instance runs; error: cannot tell.
  virtual Result<bool> lock() = 0;
  virtual void unlock() = 0;
};

class InstanceLocks {
public:
  virtual ~InstanceLocks() = default;
  // A lock stored as "<name>.lock" in a folder of this user's own: the
  // private runtime folder (else one in the user's cache folder) on Linux,
  // the user's temporary folder on Windows.
  virtual std::unique_ptr<InstanceLock> create(const std::string& name) = 0;
};

// One accepted show-signal server: accept() waits for the next client and
// closes it unread. close() makes a pending accept() fail.
class ShowSignalListener {
public:
  virtual ~ShowSignalListener() = default;
  virtual Result<void> accept() = 0;
  virtual void close() = 0;
};

class ShowSignal {
public:
  virtual ~ShowSignal() = default;
  // Fails when some process already serves the name.
  virtual Result<std::unique_ptr<ShowSignalListener>> listen(const std::string& name) = 0;
  // Connects and closes at once; silent on every failure.
  virtual void send(const std::string& name, std::chrono::milliseconds timeout) = 0;
};

struct Platform {
  std::shared_ptr<System> system;
  std::shared_ptr<Process> process;
  std::shared_ptr<InstanceLocks> locks;
  std::shared_ptr<ShowSignal> showSignal;
};

// The real binding of the operating system this was built for.
Platform makeNativePlatform();

}  // namespace velmora::platform
