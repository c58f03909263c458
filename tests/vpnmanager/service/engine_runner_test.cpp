// The engine runner's pure parts (the V2Ray 4 dialect and its refusals, the
// domain captor), the forwarder's packet surgery on an adapter in memory, and
// the SOCKS tunnel's adapter steps on a fake machine.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "awg/fixtures.h"
#include "vpnmanager/service/engine_dialect.h"
#include "vpnmanager/service/engine_runner.h"
#include "vpnmanager/service/forwarder.h"
#include "vpnmanager/service/socks_tun.h"

namespace velmora::vpnmanager {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using platform::AdapterStep;
using platform::IPAddress;

const EngineIdentity kV2Ray4{"V2Ray", "4.34.0", EngineDialect::V2Ray4};
const EngineIdentity kXray{"Xray", "1.8.4", EngineDialect::Xray};

json vlessConfig(const json& stream, const std::string& flow) {
  return json::parse(R"({
    "routing": {"rules": [{"ip": ["geoip:private", "1.1.1.1"], "outboundTag": "direct"}]},
    "outbounds": [
      {"tag": "vless-out", "protocol": "vless",
       "settings": {"vnext": [{"address": "203.0.113.5", "port": 443,
                               "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": ")" +
                     flow + R"("}]}]},
       "streamSettings": )" +
                     stream.dump() + R"(},
      {"tag": "direct", "protocol": "freedom"}]})");
}

TEST(EngineDialect, IdentifiesTheEngineFromItsVersionLine) {
  auto v2 =
      identifyEngine("V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)\nA unified platform\n");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->dialect, EngineDialect::V2Ray4);
  EXPECT_EQ(v2->str(), "V2Ray 4.34.0");
  auto x = identifyEngine("Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->dialect, EngineDialect::Xray);
  // A dialect we do not know is not guessed at.
  for (const char* out : {"V2Ray 5.4.1 (V2Fly)", "", "sh: 1: engine: not found"}) {
    EXPECT_FALSE(identifyEngine(out)) << out;
  }
}

TEST(EngineDialect, RewritesForV2Ray4AndRefusesSecurityItWouldIgnore) {
  struct Case {
    std::string name;
    json stream;
    std::string flow;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"plain raw",
       {{"network", "raw"}, {"security", "none"}, {"rawSettings", {{"header", {{"type", "none"}}}}}},
       "",
       ""},
      {"tls", {{"network", "raw"}, {"security", "tls"}}, "", ""},
      {"reality",
       {{"network", "raw"}, {"security", "reality"}, {"realitySettings", json::object()}},
       "",
       R"("reality" security (outbound "vless-out"))"},
      // Packaged 4.3x builds carry no XTLS: it would be plain text.
      {"xtls", {{"network", "raw"}, {"security", "xtls"}}, "", R"("xtls" security)"},
      {"vision over tls",
       {{"network", "raw"}, {"security", "tls"}},
       "xtls-rprx-vision",
       R"(the "xtls-rprx-vision" flow (outbound "vless-out"))"},
      {"direct flow", {{"network", "raw"}, {"security", "tls"}}, "xtls-rprx-direct", "xtls-rprx-direct"},
  };
  for (const auto& c : cases) {
    auto r = configForEngine(kV2Ray4, vlessConfig(c.stream, c.flow));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_NE(r.error().message().find("refusing"), std::string::npos) << c.name;
      // The Xray dialect honours all of it and leaves it as it is.
      auto x = configForEngine(kXray, vlessConfig(c.stream, c.flow));
      ASSERT_TRUE(x) << c.name;
      EXPECT_EQ((*x)["outbounds"][0]["streamSettings"], c.stream) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const auto& stream = (*r)["outbounds"][0]["streamSettings"];
    EXPECT_EQ(stream["network"], "tcp") << c.name;
    EXPECT_FALSE(stream.contains("rawSettings")) << c.name;
    EXPECT_EQ(stream.contains("tcpSettings"), c.stream.contains("rawSettings")) << c.name;
    const auto& rule = (*r)["routing"]["rules"][0];
    EXPECT_EQ(rule["type"], "field");
    // The private networks spelled out (no asset file), other entries kept.
    const auto ips = rule["ip"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "192.168.0.0/16"), 1);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "1.1.1.1"), 1);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "geoip:private"), 0);
    // The runner reads the access log and the start-up line from the output.
    EXPECT_EQ((*r)["log"], json({{"access", ""}, {"error", ""}, {"loglevel", "warning"}}));
  }
  EXPECT_FALSE(configForEngine(kV2Ray4, json::array()));
}

TEST(EngineDialect, CollectsTheUserIdentifiersAsSecrets) {
  auto ids = configSecrets(vlessConfig({{"security", "tls"}}, ""));
  EXPECT_EQ(ids, std::vector<std::string>{"b831381d-6324-4d53-ad4f-8cda48b30811"});
}

TEST(DomainCaptor, OffersNamesCarriedByAnOutboundOtherThanDirect) {
  struct Case {
    std::string line;
    std::string captured;  // empty: nothing
  };
  const Case cases[] = {
      {"2026/12/15 09:00:00 127.0.0.1:50312 accepted tcp:example.com:443 [vless-out]", "example.com"},
      {"2026/12/15 09:00:00 from 127.0.0.1:50312 accepted udp:dns.test:53 [socks-in -> proxy]", "dns.test"},
      {"2026/12/15 09:00:00 127.0.0.1:50312 accepted tcp:203.0.113.5:443 [vless-out]", ""},
      {"2026/12/15 09:00:00 127.0.0.1:50312 accepted tcp:[2001:db8::5]:443 [vless-out]", ""},
      {"2026/12/15 09:00:00 127.0.0.1:50312 accepted tcp:direct.test:80 [direct]", ""},
      {"2026/12/15 09:00:00 127.0.0.1:50312 accepted tcp:direct.test:80 [socks-in >> direct]", ""},
      {"2026/12/15 09:00:00 127.0.0.1:50312 rejected tcp:example.com:443 [vless-out]", ""},
      {"2026/12/15 09:00:00 [Warning] example.com: something failed", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> inner;
    auto captor = newDomainCaptor([&](const std::string& l) { inner.push_back(l); });
    captor->Handle(c.line);
    EXPECT_EQ(inner, std::vector<std::string>{c.line}) << "every line reaches the inner handler";
    auto got = captor->queue().try_recv();
    EXPECT_EQ(got.value_or(""), c.captured) << c.line;
    EXPECT_FALSE(captor->queue().try_recv()) << c.line;
  }
}

TEST(DomainCaptor, DropsNamesWhileItsQueueIsFullWithoutWaiting) {
  auto captor = newDomainCaptor(nullptr);
  for (std::size_t i = 0; i < DomainCaptor::kQueueSize + 10; ++i) {
    captor->Handle(sformat("1.2.3.4:5 accepted tcp:n%d.test:443 [vless-out]", i));
  }
  EXPECT_EQ(*captor->queue().try_recv(), "n0.test");
  captor->Handle("1.2.3.4:5 accepted tcp:late.test:443 [vless-out]");
  std::string last;
  std::size_t n = 1;
  while (auto name = captor->queue().try_recv()) {
    last = *name;
    ++n;
  }
  EXPECT_EQ(n, DomainCaptor::kQueueSize + 1);
  EXPECT_EQ(last, "late.test");
}

// --- The forwarder's packets.

std::uint32_t v4(const char* text) {
  const auto a = *IPAddress::parse(text);
  return std::uint32_t(a.bytes[0]) << 24 | std::uint32_t(a.bytes[1]) << 16 | std::uint32_t(a.bytes[2]) << 8 |
         a.bytes[3];
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(get16(p)) << 16 | get16(p + 2);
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

// --- The SOCKS tunnel's adapter steps.

struct SocksRig {
  awg::testing::PhysicalMachine pm;
  std::shared_ptr<awg::Routes> routes = std::make_shared<awg::Routes>(pm.m.net);
  SocksTun tun{SocksTunPlatform{pm.m.tun, pm.m.adapterCommands, pm.m.net}, routes};
  platform::Luid adapter = pm.m.net->addInterface(kSocksTunDevice);
};

TEST(SocksTun, RunsTheAdapterStepsInOrderWithDNSOnlyForALocalServer) {
  for (bool localDNS : {false, true}) {
    SocksRig rig;
    ASSERT_TRUE(
        rig.tun.setupSocksTunInterface(Context::background(), "Ethernet", "198.51.100.20", localDNS, {}, {}));
    std::vector<std::string> want = {"set address Velmora 10.18.0.1/24"};
    if (localDNS) want.push_back("set dns Velmora 127.0.0.1");
    want.push_back("add route 198.51.100.20/32 via 192.0.2.1 metric 5");
    want.push_back("add route 0.0.0.0/0 Velmora 10.18.0.1 metric 1");
    EXPECT_EQ(rig.pm.m.adapterCommands->ran(), want) << localDNS;
  }
}

TEST(SocksTun, StopsAtTheFirstFailureOrWhenTheContextEnds) {
  {
    awg::testing::LogCapture log;
    SocksRig rig;
    rig.pm.m.adapterCommands->failKind(AdapterStep::Kind::AddHostRoute);
    auto r =
        rig.tun.setupSocksTunInterface(Context::background(), "Ethernet", "198.51.100.20", false, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(rig.pm.m.adapterCommands->ran().size(), 2u);
    EXPECT_TRUE(log.has(
        "Failed to execute command: add route 198.51.100.20/32 via 192.0.2.1 metric 5: exit status 1"))
        << log.all();
  }
  {
    SocksRig rig;
    auto [ctx, cancel] = withCancel(Context::background());
    int seen = 0;
    rig.pm.m.adapterCommands->beforeRun([&, cancel = cancel](const AdapterStep&) {
      if (++seen == 2) cancel();
    });
    auto r = rig.tun.setupSocksTunInterface(ctx, "Ethernet", "198.51.100.20", false, {}, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*ctx.err()));
    // The adapter stays addressed; no route was added.
    EXPECT_EQ(rig.pm.m.adapterCommands->ran(), std::vector<std::string>{"set address Velmora 10.18.0.1/24"});
  }
  {
    awg::testing::LogCapture log;
    SocksRig rig;
    rig.pm.m.net->failNext("GetIpForwardTable2", 5);
    auto r =
        rig.tun.setupSocksTunInterface(Context::background(), "Ethernet", "198.51.100.20", false, {}, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to get default gateway")) << r.error().message();
    EXPECT_TRUE(rig.pm.m.adapterCommands->ran().empty());
  }
}

TEST(SocksTun, WithoutADefaultInterfaceSendsOffItselfOnce) {
  awg::testing::LogCapture log;
  SocksRig rig;
  rig.pm.m.net->failNext("GetBestInterface", 1168);
  Chan<std::string> state(4);
  auto r = rig.tun.SetupSocketTun(Context::background(), 1080, state, "198.51.100.20", false, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoDefaultInterface()));
  EXPECT_TRUE(r.error().message().starts_with("GetBestInterface failed")) << r.error().message();
  EXPECT_EQ(state.try_recv().value_or(""), "off");
  EXPECT_FALSE(state.try_recv());
  EXPECT_TRUE(log.has("Error getting default interface name:")) << log.all();
  EXPECT_EQ(rig.tun.settings().proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(rig.tun.settings().logLevel, "silent");
}

}  // namespace
}  // namespace velmora::vpnmanager
