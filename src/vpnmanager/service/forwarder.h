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
//
// Any local program can send into the adapter, so what it may hold is
// bounded: a cap on TCP flows (refused with a reset beyond it) and on UDP
// associations, idle timeouts, and a bounded queue of datagrams.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "platform/net_types.h"
#include "platform/tunnel_device.h"

namespace velmora::vpnmanager {

struct ForwarderStats {
  std::size_t tcpFlows = 0;     // flows in the address table
  std::size_t tcpRelays = 0;    // connections spliced to the proxy now
  std::size_t udpSessions = 0;  // open UDP associations
  std::size_t tcpRefused = 0;   // new flows reset at the cap
  std::size_t udpRefused = 0;   // datagrams of new associations dropped at the cap
  std::size_t udpQueued = 0;    // datagrams read and not yet handed on
  std::size_t udpDropped = 0;   // datagrams dropped because the queue was full
};

// What one forwarder may hold; the deployment chooses.
struct ForwarderLimits {
  // Each relay holds two descriptors and 128 KiB of buffers; flows being set
  // up count too.
  std::size_t maxRelays = 1024;
  std::size_t maxUdpSessions = 256;
  // An established relay with no traffic either way for this long is reset.
  std::chrono::seconds relayIdle{300};
};

class Forwarder {
public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::uint16_t proxyPort = 0;  // the SOCKS5 proxy on 127.0.0.1
    std::chrono::seconds udpIdle{60};
    ForwarderLimits limits;
    // Called once, on the forwarder's own thread, when the adapter stops
    // giving packets without stop() having been asked: nothing flows any more.
    std::function<void(const Error&)> onFailure;
    // The time every timeout is measured by; empty: the steady clock.
    std::function<Clock::time_point()> clock;
  };
  // Datagrams read from the adapter and waiting for the relay thread.
  static constexpr std::size_t kUdpQueueDatagrams = 512;
  static constexpr std::size_t kUdpQueueBytes = 2 << 20;
  // A relay's SOCKS handshake with the local proxy must finish within this.
  static constexpr int kHandshakeLimit = 10;  // seconds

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
  // Ends what has outlived its timeout by the clock now; runs by itself every
  // few seconds as well.
  void sweep();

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
