/*
 * Carries out adapter steps on a FakeNetwork. For each step the test's hook runs first, then the
 * step's command line is recorded, a kind marked by failKind fails there, and any other step
 * becomes the matching fake IpHelper calls. Tests read the recorded lines with ran() and see
 * applied steps in the network's journal through note().
 */
#include "platform/fake/fake_adapter_commands.h"

#include "base/format.h"

namespace velmora::platform::fake {

std::string FakeAdapterCommands::commandLine(const AdapterStep& s) {
  switch (s.kind) {
    case AdapterStep::Kind::SetAddress:
      return sformat("set address %s %s", s.adapter, s.address.str());
    case AdapterStep::Kind::SetDNS:
      return sformat("set dns %s %s", s.adapter, s.address.addr.str());
    case AdapterStep::Kind::AddHostRoute:
      return sformat("add route %s via %s metric %d", s.address.str(), s.gateway.str(), s.metric);
    case AdapterStep::Kind::AddDefaultRoute:
      return sformat("add route 0.0.0.0/0 %s %s metric %d", s.adapter, s.address.addr.str(), s.metric);
  }
  return "";
}

Result<void> FakeAdapterCommands::run(const Context& ctx, const AdapterStep& s) {
  // The hook is copied out under the lock and called without it, so a hook may call failKind or
  // beforeRun without locking mu_ twice.
  std::function<void(const AdapterStep&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = hook_;
  }
  if (hook) hook(s);
  // Checked after the hook, so a test that cancels the context there sees the step fail before it
  // is recorded or applied.
  if (auto err = ctx.err()) return fail(*err);
  const std::string line = commandLine(s);
  {
    std::lock_guard lk(mu_);
    ran_.push_back(line);
    // A failing kind is still recorded in ran_ but does not reach the network journal.
    if (failing_.count(s.kind)) return fail("exit status 1");
  }
  net_->note(line);
  const auto adapter = net_->luidNamed(s.adapter);
  // An identical existing route (same LUID, prefix and next hop) counts as success, so a repeated
  // step succeeds.
  auto route = [&](Luid luid, const IPPrefix& dest, const IPAddress& hop) -> Result<void> {
    RouteRow row;
    net_->InitializeIpForwardEntry(row);
    row.InterfaceLuid = luid;
    row.DestinationPrefix = dest;
    row.NextHop = hop;
    row.Metric = s.metric;
    row.Protocol = kProtoNetMgmt;
    auto st = net_->CreateIpForwardEntry2(row);
    if (!st.ok() && st.code != kErrorObjectAlreadyExists) return fail(st.text);
    return {};
  };
  switch (s.kind) {
    case AdapterStep::Kind::SetAddress:
      if (!adapter) return fail("The filename, directory name, or volume label syntax is incorrect.");
      if (auto st = net_->SetIPAddresses(*adapter, kAfInet, {s.address}); !st.ok()) return fail(st.text);
      return {};
    case AdapterStep::Kind::SetDNS:
      if (!adapter) return fail("The filename, directory name, or volume label syntax is incorrect.");
      if (auto st = net_->SetDNS(*adapter, kAfInet, {s.address.addr}, {}); !st.ok()) return fail(st.text);
      return {};
    case AdapterStep::Kind::AddHostRoute: {
      std::uint32_t index = 0;
      // The host route goes on whichever interface the fake's best route to the gateway picks, not
      // on the named adapter; GetIfEntry2 turns that index into a LUID.
      if (auto st = net_->GetBestInterface(s.gateway, index); !st.ok()) return fail(st.text);
      InterfaceRow row;
      row.InterfaceIndex = index;
      if (auto st = net_->GetIfEntry2(row); !st.ok()) return fail(st.text);
      return route(row.InterfaceLuid, s.address, s.gateway);
    }
    case AdapterStep::Kind::AddDefaultRoute:
      if (!adapter) return fail("The filename, directory name, or volume label syntax is incorrect.");
      return route(*adapter, *IPPrefix::parse("0.0.0.0/0"), s.address.addr);
  }
  return {};
}

void FakeAdapterCommands::failKind(AdapterStep::Kind kind) {
  std::lock_guard lk(mu_);
  failing_.insert(kind);
}

void FakeAdapterCommands::beforeRun(std::function<void(const AdapterStep&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeAdapterCommands::ran() const {
  std::lock_guard lk(mu_);
  return ran_;
}

}  // namespace velmora::platform::fake
