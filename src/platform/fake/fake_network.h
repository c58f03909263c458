#pragma once
// In-memory networking with Windows semantics and the tunnel's TUN adapters,
// devices, scripts and process hardening: one header per fake, and one fake
// machine that holds them all.
#include <memory>

#include "platform/fake/fake_adapter_commands.h"
#include "platform/fake/fake_ip_helper.h"
#include "platform/fake/fake_packet_adapter.h"
#include "platform/fake/fake_process_security.h"
#include "platform/fake/fake_resolver.h"
#include "platform/fake/fake_script_host.h"
#include "platform/fake/fake_tun_driver.h"
#include "platform/fake/fake_wireguard_driver.h"
#include "platform/tunnel_device.h"

namespace velmora::platform::fake {

// One fake machine with every tunnel binding.
struct FakeTunnelMachine {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeTunDriver> tun = std::make_shared<FakeTunDriver>(net);
  std::shared_ptr<FakeWireGuardDriver> wireguard = std::make_shared<FakeWireGuardDriver>(net);
  std::shared_ptr<FakeScriptHost> scripts = std::make_shared<FakeScriptHost>();
  std::shared_ptr<FakeProcessSecurity> security = std::make_shared<FakeProcessSecurity>(net);
  std::shared_ptr<FakeAdapterCommands> adapterCommands = std::make_shared<FakeAdapterCommands>(net);

  TunnelPlatform platform() const {
    return {net, resolver, tun, wireguard, scripts, security, adapterCommands};
  }
};

}  // namespace velmora::platform::fake
