/*
 * A test double of the WireGuard driver that records each step as a note on a shared FakeNetwork
 * instead of touching the system. createDevice and listenUAPI hand out devices and listeners that
 * note to that same network, so a test reads one ordered log. Devices send IpcSet back through
 * their driver, which keeps every applied UAPI text in order. When plain mode is on, that text
 * first goes through withoutNeutralAmneziaFields, and the call fails if that helper fails.
 * failCalls names the operations that then return injected errors. One driver mutex guards the
 * plain flag, the failure set and the applied list, so a test thread can change them while devices
 * run. Each device holds a reference to its driver, so the driver must outlive its devices.
 */
#include "platform/fake/fake_wireguard_driver.h"

#include <condition_variable>

#include "platform/uapi_fields.h"

namespace velmora::platform::fake {

namespace {

class FakeUAPIConnection final : public UAPIConnection {};

class FakeUAPIListener final : public UAPIListener {
public:
  explicit FakeUAPIListener(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  Result<std::unique_ptr<UAPIConnection>> accept() override {
    std::unique_lock lk(mu_);
    // Blocks until close() and then always fails, so this listener never yields a connection.
    cv_.wait(lk, [&] { return closed_; });
    return fail("use of closed listener");
  }
  bool closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void close() override {
    std::lock_guard lk(mu_);
    // Closing twice notes "CloseUAPI" only once.
    if (closed_) return;
    closed_ = true;
    net_->note("CloseUAPI");
    cv_.notify_all();
  }

private:
  std::shared_ptr<FakeNetwork> net_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class FakeDevice final : public WireGuardDevice, public SocketBinder {
public:
  FakeDevice(FakeWireGuardDriver& driver, std::shared_ptr<FakeNetwork> net,
             std::shared_ptr<TunAdapter> adapter)
      : driver_(driver), net_(std::move(net)), adapter_(std::move(adapter)) {}
  // A device destroyed without an explicit Close still notes its close, clears the socket bindings
  // and closes the adapter; the closed_ flag keeps this from running twice.
  ~FakeDevice() override { Close(); }

  SocketBinder& binder() override { return *this; }
  Result<void> BindSocketToInterface4(std::uint32_t index, bool blackhole) override {
    net_->setBinding(kAfInet, index, blackhole);
    return {};
  }
  Result<void> BindSocketToInterface6(std::uint32_t index, bool blackhole) override {
    net_->setBinding(kAfInet6, index, blackhole);
    return {};
  }
  Result<void> IpcSet(const std::string& uapi) override {
    if (driver_.failing("IpcSet")) return fail("IpcSet: injected failure");
    std::string text = uapi;
    if (driver_.plain()) {
      auto plain = withoutNeutralAmneziaFields(uapi, "wireguard-go");
      if (!plain) return fail(plain.error());
      text = *plain;
    }
    driver_.recordApplied(text);
    net_->note("IpcSet");
    return {};
  }
  Result<std::string> IpcGet() override {
    // Returns the driver's most recent text from any of its devices, not only this one, or an
    // empty string when nothing has been applied.
    auto all = driver_.applied();
    return all.empty() ? std::string() : all.back();
  }
  Result<void> Up() override {
    if (driver_.failing("Up")) return fail("Up: injected failure");
    net_->note("DeviceUp");
    return {};
  }
  void IpcHandle(std::unique_ptr<UAPIConnection>) override {}
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    net_->note("CloseDevice");
    net_->clearBindings();
    adapter_->close();
  }

private:
  FakeWireGuardDriver& driver_;
  std::shared_ptr<FakeNetwork> net_;
  std::shared_ptr<TunAdapter> adapter_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<WireGuardDevice>> FakeWireGuardDriver::createDevice(
    std::shared_ptr<TunAdapter> adapter, DeviceLogger log) {
  // The names in failCalls must match the string passed to failing exactly, for example
  // "createDevice".
  if (failing("createDevice")) return fail("createDevice: injected failure");
  net_->note("CreateDevice " + adapter->name());
  if (log) log("Interface created");
  return std::unique_ptr<WireGuardDevice>(std::make_unique<FakeDevice>(*this, net_, std::move(adapter)));
}

Result<std::unique_ptr<UAPIListener>> FakeWireGuardDriver::listenUAPI(const std::string& name) {
  if (failing("listenUAPI")) return fail("Access is denied.");
  net_->note("ListenUAPI " + name);
  return std::unique_ptr<UAPIListener>(std::make_unique<FakeUAPIListener>(net_));
}

void FakeWireGuardDriver::setPlainWireGuard(bool plain) {
  std::lock_guard lk(mu_);
  plain_ = plain;
}

void FakeWireGuardDriver::failCalls(std::set<std::string> calls) {
  std::lock_guard lk(mu_);
  failing_ = std::move(calls);
}

std::vector<std::string> FakeWireGuardDriver::applied() const {
  std::lock_guard lk(mu_);
  return applied_;
}

void FakeWireGuardDriver::recordApplied(const std::string& text) {
  std::lock_guard lk(mu_);
  applied_.push_back(text);
}

bool FakeWireGuardDriver::plain() const {
  std::lock_guard lk(mu_);
  return plain_;
}

bool FakeWireGuardDriver::failing(const std::string& call) const {
  std::lock_guard lk(mu_);
  return failing_.count(call) > 0;
}

}  // namespace velmora::platform::fake
