/*
 * Creates adapters as interfaces on the shared FakeNetwork. createAdapter gives a TUN adapter
 * fixed at MTU 1420. createPacketAdapter gives a FakePacketAdapter with the requested MTU, which
 * tests reach through packetAdapter. Both refuse a name already present.
 */
#include "platform/fake/fake_tun_driver.h"

namespace velmora::platform::fake {

namespace {

class FakeAdapter final : public TunAdapter {
public:
  FakeAdapter(std::shared_ptr<FakeNetwork> net, Luid luid, std::string name)
      : net_(std::move(net)), luid_(luid), name_(std::move(name)) {}
  ~FakeAdapter() override { close(); }
  Luid luid() const override { return luid_; }
  std::string name() const override { return name_; }
  void forceMTU(std::uint32_t mtu) override { net_->forceMtu(luid_, mtu); }
  void close() override {
    std::lock_guard lk(mu_);
    // The closed_ flag makes close idempotent, so a destructor call after an explicit close does
    // not remove the interface twice.
    if (closed_) return;
    closed_ = true;
    net_->note("CloseAdapter " + name_);
    net_->removeInterface(luid_);
  }

private:
  std::shared_ptr<FakeNetwork> net_;
  const Luid luid_;
  const std::string name_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<TunAdapter>> FakeTunDriver::createAdapter(const std::string& name,
                                                                 const AdapterGUID& guid) {
  {
    std::lock_guard lk(mu_);
    // The GUID is recorded before the injected-failure check, so failed attempts also appear in
    // requestedGUIDs.
    guids_.push_back(guid);
    if (failCreates_ > 0) {
      // Each injected failure is used up by one call: after failCreates(2), the first two calls
      // fail and the third goes on.
      --failCreates_;
      return fail("Error creating interface: The device is not ready for use.");
    }
  }
  // The duplicate-name check runs only when no injected failure is pending.
  if (net_->hasInterfaceNamed(name))
    return fail("Error creating interface: Cannot create a file when that file already exists.");
  const Luid luid = net_->addInterface(name, 1420, true, 5);
  net_->note("CreateAdapter " + name + " " + guid.str());
  // Windows adds the adapter's IP instances as soon as it exists.
  for (auto f : {kAfInet, kAfInet6}) net_->fireInterfaceChange(f, luid, NotificationType::AddInstance);
  return std::shared_ptr<TunAdapter>(std::make_shared<FakeAdapter>(net_, luid, name));
}

Result<std::shared_ptr<PacketAdapter>> FakeTunDriver::createPacketAdapter(const std::string& name,
                                                                          const AdapterGUID& guid,
                                                                          std::uint32_t mtu) {
  if (net_->hasInterfaceNamed(name))
    return fail("Error creating interface: Cannot create a file when that file already exists.");
  const Luid luid = net_->addInterface(name, mtu, true, 5);
  net_->note("CreateAdapter " + name + " " + guid.str());
  auto a = std::make_shared<FakePacketAdapter>(net_, luid, name, mtu);
  // This path neither records the GUID nor honours failCreates; the newest adapter replaces the
  // one kept for packetAdapter.
  std::lock_guard lk(mu_);
  packetAdapter_ = a;
  return std::shared_ptr<PacketAdapter>(a);
}

std::shared_ptr<FakePacketAdapter> FakeTunDriver::packetAdapter() const {
  std::lock_guard lk(mu_);
  return packetAdapter_;
}

Result<std::uint32_t> FakeTunDriver::runningDriverVersion() {
  std::lock_guard lk(mu_);
  if (!version_) return fail("The system cannot find the file specified.");
  return *version_;
}

void FakeTunDriver::failCreates(int n) {
  std::lock_guard lk(mu_);
  failCreates_ = n;
}

void FakeTunDriver::setVersion(std::optional<std::uint32_t> version) {
  std::lock_guard lk(mu_);
  version_ = version;
}

std::vector<AdapterGUID> FakeTunDriver::requestedGUIDs() const {
  std::lock_guard lk(mu_);
  return guids_;
}

}  // namespace velmora::platform::fake
