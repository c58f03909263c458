// The forwarder's packet surgery on an adapter in memory: checksums patched
// in place, and TCP flows re-addressed to the listener and back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/format.h"
#include "platform/fake/fake_network.h"
#include "vpnmanager/service/forwarder.h"
#include "vpnmanager/service/net_bytes.h"

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;
using platform::IPAddress;

std::uint32_t v4(const char* text) {
  const auto a = *IPAddress::parse(text);
  return std::uint32_t(a.bytes[0]) << 24 | std::uint32_t(a.bytes[1]) << 16 | std::uint32_t(a.bytes[2]) << 8 |
         a.bytes[3];
}

// The TCP checksum's pseudo-header sum.
std::uint32_t pseudo(const std::vector<std::uint8_t>& p) {
  std::uint32_t s = get16(&p[12]) + get16(&p[14]) + get16(&p[16]) + get16(&p[18]) + 6u;
  return s + static_cast<std::uint32_t>(p.size() - 20);
}

// An IPv4 TCP segment with correct checksums and a few payload bytes.
std::vector<std::uint8_t> tcpSegment(const char* src, std::uint16_t sport, const char* dst,
                                     std::uint16_t dport, std::uint8_t flags) {
  std::vector<std::uint8_t> p(20 + 20 + 5, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  put32(&p[12], v4(src));
  put32(&p[16], v4(dst));
  put16(&p[20], sport);
  put16(&p[22], dport);
  put32(&p[24], 0x01020304);
  p[32] = 5 << 4;
  p[33] = flags;
  put16(&p[34], 65535);
  std::memcpy(&p[40], "hello", 5);
  put16(&p[10], checksum(p.data(), 20));
  put16(&p[36], checksum(&p[20], p.size() - 20, pseudo(p)));
  return p;
}

void expectValid(const std::vector<std::uint8_t>& p) {
  EXPECT_EQ(checksum(p.data(), 20), 0) << "IPv4 header checksum";
  EXPECT_EQ(checksum(&p[20], p.size() - 20, pseudo(p)), 0) << "TCP checksum";
}

TEST(ForwarderPackets, IncrementalChecksumMatchesAFullRecomputation) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint8_t> data(4 + 2 * (rng() % 40));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    put16(data.data(), 0);
    put16(data.data(), checksum(data.data(), data.size()));
    const std::size_t at = 2 + 2 * (rng() % ((data.size() - 2) / 2));
    const std::uint16_t from = get16(&data[at]), to = static_cast<std::uint16_t>(rng());
    put16(&data[at], to);
    checksumReplace16(data.data(), from, to);
    ASSERT_EQ(checksum(data.data(), data.size()), 0) << "round " << round;
  }
}

TEST(ForwarderPackets, FlowsAreReaddressedToTheListenerAndItsAnswersBack) {
  auto net = std::make_shared<platform::fake::FakeNetwork>();
  auto adapter = std::make_shared<platform::fake::FakePacketAdapter>(net, 7, "Velmora", 65520);
  Forwarder::Options fo;
  fo.proxyPort = 9;  // never reached: no connection is accepted here
  auto fwd = Forwarder::start(adapter, fo);
  ASSERT_TRUE(fwd);

  // Before the adapter has its address the SYN is dropped; the application
  // sends it again.
  adapter->inject(tcpSegment("127.0.0.1", 40000, "203.0.113.5", 443, 0x02));
  EXPECT_FALSE(adapter->written(200ms));

  // The listener on the adapter's address (loopback stands in for it here).
  ASSERT_TRUE((*fwd)->listen(*IPAddress::parse("127.0.0.1"), 24));
  adapter->inject(tcpSegment("127.0.0.1", 40000, "203.0.113.5", 443, 0x02));
  auto toListener = adapter->written(2s);
  ASSERT_TRUE(toListener);
  expectValid(*toListener);
  const std::uint32_t fake = get32(&(*toListener)[12]);
  EXPECT_EQ(fake & 0xffffff00u, v4("127.0.0.0"));
  EXPECT_NE(fake, v4("127.0.0.1"));
  EXPECT_EQ(get32(&(*toListener)[16]), v4("127.0.0.1"));
  EXPECT_EQ(get16(&(*toListener)[20]), 40000);
  const std::uint16_t listenPort = get16(&(*toListener)[22]);
  EXPECT_NE(listenPort, 443);
  EXPECT_EQ((*fwd)->stats().tcpFlows, 1u);

  // The listener's answer goes back from the destination the application asked for.
  const std::string fakeText = sformat("127.0.0.%d", fake & 0xff);
  adapter->inject(tcpSegment("127.0.0.1", listenPort, fakeText.c_str(), 40000, 0x12));
  auto back = adapter->written(2s);
  ASSERT_TRUE(back);
  expectValid(*back);
  EXPECT_EQ(get32(&(*back)[12]), v4("203.0.113.5"));
  EXPECT_EQ(get16(&(*back)[20]), 443);
  EXPECT_EQ(get32(&(*back)[16]), v4("127.0.0.1"));
  EXPECT_EQ(get16(&(*back)[22]), 40000);

  // No flow starts without a SYN, none towards the adapter's own network,
  // and answers for unknown flows go nowhere.
  adapter->inject(tcpSegment("127.0.0.1", 40001, "203.0.113.5", 443, 0x10));
  adapter->inject(tcpSegment("127.0.0.1", 40002, "127.0.0.9", 443, 0x02));
  adapter->inject(tcpSegment("127.0.0.1", listenPort, "127.0.0.77", 1234, 0x12));
  EXPECT_FALSE(adapter->written(300ms));
  EXPECT_EQ((*fwd)->stats().tcpFlows, 1u);

  (*fwd)->stop();
  EXPECT_TRUE(adapter->closed());
}

}  // namespace
}  // namespace velmora::vpnmanager
