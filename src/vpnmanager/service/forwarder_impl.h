#pragma once
// The forwarder's insides, shared by its parts: the packet loop and sweeps
// (forwarder.cpp), the address translation of TCP flows (forwarder_nat.cpp),
// the relays of the translated connections to SOCKS5 CONNECT
// (forwarder_tcp.cpp) and the UDP associations (forwarder_udp.cpp). Only
// those include it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "vpnmanager/service/forwarder.h"
#include "vpnmanager/service/net_bytes.h"

namespace velmora::vpnmanager::forwarding {

using Clock = Forwarder::Clock;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kAck = 0x10;

// A closed flow's address pair stays reserved while late segments may come.
inline constexpr auto kClosedFlowLinger = 60s;
inline constexpr auto kUnacceptedFlowLimit = 30s;
inline constexpr auto kSweepPeriod = 5s;
// A relay with one direction finished waits this long for the other.
inline constexpr auto kHalfClosedIdle = 60s;
inline constexpr std::size_t kRelayBuffer = 64 * 1024;
// What a UDP association holds while its proxy handshake runs.
inline constexpr std::size_t kPendingDatagrams = 8;
inline constexpr std::size_t kPendingBytes = 64 * 1024;
inline constexpr auto kRefusalReportPeriod = 10s;

struct FlowKey {
  std::uint32_t app = 0, dst = 0;
  std::uint16_t appPort = 0, dstPort = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    std::uint64_t h = (static_cast<std::uint64_t>(k.app) << 32 | k.dst) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(k.appPort) << 16 | k.dstPort));
  }
};

// One application TCP flow and the address it is given towards our listener.
struct Flow {
  enum class State { Pending, Relayed, Closed };
  FlowKey key;
  std::uint32_t fake = 0;
  std::uint16_t fakePort = 0;
  State state = State::Pending;
  Clock::time_point since;
};

inline std::uint64_t fakeKey(std::uint32_t addr, std::uint16_t port) {
  return static_cast<std::uint64_t>(addr) << 16 | port;
}

// A UDP datagram read from the adapter, on its way to the proxy.
struct Datagram {
  std::uint32_t app = 0, dst = 0;
  std::uint16_t appPort = 0, dstPort = 0;
  std::vector<std::uint8_t> payload;
};

// A refusal is logged when it first happens and then at most once a period,
// with the number since: a flood must not become a flood of log lines.
class RefusalReport {
public:
  RefusalReport(std::string what, std::string verb) : what_(std::move(what)), verb_(std::move(verb)) {}
  void note();

private:
  std::string what_, verb_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t since_ = 0;
};

}  // namespace velmora::vpnmanager::forwarding

namespace velmora::vpnmanager {

class Forwarder::Impl {
public:
  using Flow = forwarding::Flow;
  using FlowKey = forwarding::FlowKey;
  using Datagram = forwarding::Datagram;
  using tcp = asio::ip::tcp;

  Impl(std::shared_ptr<platform::PacketAdapter> adapter, Options options);

  void run();
  Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
  Result<void> listen(const platform::IPAddress& local, std::uint8_t prefixLength);
  void stop();
  ForwarderStats stats();
  void sweep();

private:
  class TcpRelay;
  class UdpSession;

  // --- Packets from the adapter (forwarder.cpp).
  void packetLoop();
  void handlePacket(std::uint8_t* p, std::size_t n);
  bool inNetwork(std::uint32_t a) const { return mask_ != 0 && (a & mask_) == network_; }
  // io thread.
  void periodicSweep();
  void expireAll();
  void closeAll();

  // --- TCP flows re-addressed to our listener (forwarder_nat.cpp).
  void handleTcp(std::uint8_t* p, std::size_t n, std::size_t ihl, std::uint32_t src, std::uint32_t dst);
  void sendReset(const std::uint8_t* syn, std::size_t ihl, std::size_t total);
  std::shared_ptr<Flow> addFlow(const FlowKey& key);
  std::shared_ptr<Flow> flowOf(const tcp::endpoint& peer);
  void flowClosed(const std::shared_ptr<Flow>& f);
  void expireFlows(Clock::time_point now);

  // --- TCP: the listener's connections spliced to SOCKS5 CONNECT (forwarder_tcp.cpp).
  void accept();
  static void reset(tcp::socket& s);
  void track(const std::shared_ptr<TcpRelay>& r);
  void expireRelays(Clock::time_point now);
  void closeRelays();

  // --- UDP: one SOCKS5 association per application socket (forwarder_udp.cpp).
  void handleUdp(const std::uint8_t* p, std::size_t n, std::size_t ihl, std::uint32_t src, std::uint32_t dst);
  void udpSend(Datagram d);
  void udpEnded(const UdpSession* s);
  void deliver(std::uint32_t app, std::uint16_t appPort, std::uint32_t from, std::uint16_t fromPort,
               const std::uint8_t* payload, std::size_t size);
  void expireUdp(Clock::time_point now);
  void closeUdp();

  std::shared_ptr<platform::PacketAdapter> adapter_;
  Options options_;
  std::atomic<bool> stopped_{false};

  std::mutex natMu_;
  std::unordered_map<FlowKey, std::shared_ptr<Flow>, forwarding::FlowKeyHash> flows_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Flow>> byFake_;
  std::uint32_t local_ = 0, network_ = 0, mask_ = 0, nextFake_ = 0;
  std::uint16_t listenPort_ = 0;
  std::size_t active_ = 0;            // flows not closed: the ones the cap counts
  forwarding::RefusalReport tcpCap_;  // packet thread, natMu_ held
  std::atomic<std::size_t> relays_{0};
  std::atomic<std::size_t> udpCount_{0};
  std::atomic<std::size_t> tcpRefused_{0}, udpRefused_{0}, udpDropped_{0};
  // Datagrams between the packet thread and the io thread.
  std::atomic<std::size_t> udpQueued_{0}, udpQueuedBytes_{0};
  forwarding::RefusalReport udpCap_;        // io thread
  forwarding::RefusalReport udpQueueFull_;  // packet thread

  // io thread only. What a relay touches when it goes is declared before
  // the io_context, so it outlives every handler.
  std::list<std::weak_ptr<TcpRelay>> live_;
  std::array<std::uint8_t, 65536> udpBuf_;
  std::vector<std::uint8_t> out_;
  std::uint16_t ipId_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweeper_;
  std::unordered_map<std::uint64_t, std::shared_ptr<UdpSession>> udp_;

  std::thread ioThread_, packetThread_;
};

}  // namespace velmora::vpnmanager
