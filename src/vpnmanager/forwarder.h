#pragma once
// The TUN-to-SOCKS forwarder of the SOCKS tunnel. TCP stays in the kernel:
// each flow read from the adapter is re-addressed so that the kernel hands it
// to a listener of ours on the adapter's own address, and the listener's
// answers are re-addressed on the way back (checksums patched, not
// recomputed); each accepted connection is spliced to a SOCKS5 CONNECT to the
// flow's original destination. UDP datagrams go through SOCKS5 UDP
// ASSOCIATE, one association per application socket, so DNS works through
// the tunnel. Other protocols, fragments and traffic to the adapter's own
// network are dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/net_types.h"
#include "platform/tunnel_device.h"

namespace velmora::vpnmanager {

struct ForwarderStats {
  std::size_t tcpFlows = 0;     // flows in the address table
  std::size_t tcpRelays = 0;    // connections spliced to the proxy now
  std::size_t udpSessions = 0;  // open UDP associations
};

class Forwarder {
public:
  struct Options {
    std::uint16_t proxyPort = 0;  // the SOCKS5 proxy on 127.0.0.1
    std::chrono::seconds udpIdle{60};
    std::size_t maxUdpSessions = 256;
  };

  // Reads and writes `adapter` from now on; TCP flows are relayed once
  // listen() has run.
  static Result<std::unique_ptr<Forwarder>> start(std::shared_ptr<platform::PacketAdapter> adapter,
                                                  Options options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Accepts the adapter's TCP flows at `local`, an address of the adapter in
  // a network of `prefixLength` bits, once that address is configured.
  Result<void> listen(const platform::IPAddress& local, std::uint8_t prefixLength);
  // Closes the adapter and every relay; repeated calls do nothing.
  void stop();
  ForwarderStats stats() const;

  class Impl;

private:
  explicit Forwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Packet surgery, exposed for tests: the RFC 1624 update of a one's
// complement checksum at `sum` when a 16-bit word changes from `from` to `to`,
// and the full checksum of a buffer (with an optional starting sum).
void checksumReplace16(std::uint8_t* sum, std::uint16_t from, std::uint16_t to);
std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t initial = 0);

}  // namespace velmora::vpnmanager
