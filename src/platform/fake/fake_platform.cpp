/*
 * Builds a Platform whose System, Process, InstanceLocks and ShowSignal all read and write one
 * shared FakeWorld, so objects made from the same world act like processes on one machine. Every
 * access takes the world's mutex. Changes that another thread may wait for also notify the world's
 * condition variable. Locks are held paths recorded in the world, and show signals are entries
 * queued under each served pipe name.
 */
#include "platform/fake/fake_platform.h"

#include <utility>

#include "base/format.h"

namespace velmora::platform::fake {

namespace {

class FakeSystem final : public System {
public:
  explicit FakeSystem(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  Result<std::string> executablePath() override { return get(w_->executablePath); }
  Result<std::string> workingDirectory() override { return get(w_->workingDirectory); }
  Result<std::string> userName() override { return get(w_->userName); }
  Result<std::string> userConfigDir() override { return get(w_->userConfigDir); }
  std::string tempDir() override { return get(w_->tempDir); }
  std::string platformName() override { return get(w_->platformName); }
  Result<std::string> hostId() override { return get(w_->hostId); }
  Result<std::string> hostName() override { return get(w_->hostName); }
  Result<void> setEnv(const std::string& name, const std::string& value) override {
    std::lock_guard lk(w_->mu);
    auto& env = w_->environment;
    // Drops any existing entry for name before appending, so setting a variable twice leaves a
    // single "name=value" at the end of the list.
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
    return {};
  }

  std::vector<std::string> environment() override {
    std::lock_guard lk(w_->mu);
    return w_->environment;
  }

private:
  // Copies the field while holding the world mutex, so a test that changes it from another thread
  // is never read mid-write.
  std::string get(const std::string& v) {
    std::lock_guard lk(w_->mu);
    return v;
  }
  std::shared_ptr<FakeWorld> w_;
};

class FakeProcess final : public Process {
public:
  explicit FakeProcess(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  Error replaceSelf(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& secret) override {
    std::lock_guard lk(w_->mu);
    w_->replaced.push_back({exe, args, env, secret});
    w_->cv.notify_all();
    // The real call never returns on success; the fake reports the replacement.
    return Error("fake process replaced");
  }
  Result<void> launchElevated(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& workDir, const std::string& secret) override {
    std::lock_guard lk(w_->mu);
    // A non-empty launchError fails the launch before anything is recorded.
    if (!w_->launchError.empty()) return fail(w_->launchError);
    w_->launched.push_back({exe, args, workDir, secret});
    w_->cv.notify_all();
    return {};
  }
  Result<std::optional<std::string>> takeLaunchSecret() override {
    std::lock_guard lk(w_->mu);
    // Hands the secret out once: the field is reset to nullopt, so a second call returns nullopt.
    return std::exchange(w_->launchSecret, std::nullopt);
  }

  Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir, const std::string& secret) override {
    std::lock_guard lk(w_->mu);
    if (!w_->launchError.empty()) return fail(w_->launchError);
    w_->started.push_back({program, args, workDir, secret});
    w_->cv.notify_all();
    return {};
  }

private:
  std::shared_ptr<FakeWorld> w_;
};

class FakeLock final : public InstanceLock {
public:
  FakeLock(std::shared_ptr<FakeWorld> w, std::string path) : w_(std::move(w)), path_(std::move(path)) {}
  ~FakeLock() override { unlock(); }
  Result<bool> lock() override {
    std::lock_guard lk(w_->mu);
    // Locking again through the same object succeeds. Another object for the same path is refused
    // with false rather than an error. A successful acquire clears any stale entry for the path.
    if (held_) return true;
    if (w_->heldLocks.count(path_)) return false;
    w_->staleLocks.erase(path_);
    w_->heldLocks.insert(path_);
    held_ = true;
    return true;
  }
  void unlock() override {
    std::lock_guard lk(w_->mu);
    if (!held_) return;
    w_->heldLocks.erase(path_);
    held_ = false;
  }

private:
  std::shared_ptr<FakeWorld> w_;
  std::string path_;
  bool held_ = false;
};

class FakeLocks final : public InstanceLocks {
public:
  explicit FakeLocks(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  // The lock path is tempDir + "/" + name + ".lock", with tempDir read when the lock is made; in
  // the default world, "app" becomes /tmp/app.lock.
  std::unique_ptr<InstanceLock> create(const std::string& name) override {
    std::string dir;
    {
      std::lock_guard lk(w_->mu);
      dir = w_->tempDir;
    }
    return std::make_unique<FakeLock>(w_, dir + "/" + name + ".lock");
  }

private:
  std::shared_ptr<FakeWorld> w_;
};

class FakeListener final : public ShowSignalListener {
public:
  FakeListener(std::shared_ptr<FakeWorld> w, std::string name) : w_(std::move(w)), name_(std::move(name)) {}
  ~FakeListener() override { close(); }
  Result<void> accept() override {
    std::unique_lock lk(w_->mu);
    // Waits for a pending connection on this pipe or for close; each accept consumes one queued
    // send.
    w_->cv.wait(lk, [&] { return closed_ || !w_->pipes[name_].empty(); });
    if (closed_) return fail("show-signal listener closed");
    w_->pipes[name_].pop_front();
    return {};
  }
  void close() override {
    std::lock_guard lk(w_->mu);
    if (closed_) return;
    closed_ = true;
    // Closing frees the name for a later listen and drops pending connections. It then wakes a
    // blocked accept, which fails.
    w_->servedPipes.erase(name_);
    w_->pipes.erase(name_);
    w_->cv.notify_all();
  }

private:
  std::shared_ptr<FakeWorld> w_;
  std::string name_;
  bool closed_ = false;
};

class FakeShowSignal final : public ShowSignal {
public:
  explicit FakeShowSignal(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  Result<std::unique_ptr<ShowSignalListener>> listen(const std::string& name) override {
    std::lock_guard lk(w_->mu);
    // A name has at most one listener at a time; a second listen fails until the first listener is
    // closed.
    if (w_->servedPipes.count(name)) return fail(sformat("%s is already served", name));
    w_->servedPipes.insert(name);
    return std::unique_ptr<ShowSignalListener>(std::make_unique<FakeListener>(w_, name));
  }
  void send(const std::string& name, std::chrono::milliseconds) override {
    std::lock_guard lk(w_->mu);
    // A send to a name nobody serves is dropped silently and not counted, and the timeout argument
    // is ignored.
    if (!w_->servedPipes.count(name)) return;
    w_->pipes[name].push_back(1);
    ++w_->showSignalsSent;
    w_->cv.notify_all();
  }

private:
  std::shared_ptr<FakeWorld> w_;
};

}  // namespace

Platform makePlatform(std::shared_ptr<FakeWorld> world) {
  return Platform{std::make_shared<FakeSystem>(world), std::make_shared<FakeProcess>(world),
                  std::make_shared<FakeLocks>(world), std::make_shared<FakeShowSignal>(world)};
}

}  // namespace velmora::platform::fake
