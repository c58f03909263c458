// The engine runner's pure parts (the V2Ray 4 dialect and its refusals, the
// domain captor) and the SOCKS tunnel's adapter steps on a fake machine.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "awg/fixtures.h"
#include "vpnmanager/service/engine_dialect.h"
#include "vpnmanager/service/engine_runner.h"
#include "vpnmanager/service/socks_tun.h"

namespace velmora::vpnmanager {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using platform::AdapterStep;

// The version strings match the version lines in the identification test.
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
  // Each refusal text is looked for as a substring, so a case names only the part that identifies
  // the reason, such as the outbound tag in brackets.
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
      // The stream block comes back unchanged under Xray, so these refusals belong to the V2Ray 4
      // dialect alone.
      EXPECT_EQ((*x)["outbounds"][0]["streamSettings"], c.stream) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const auto& stream = (*r)["outbounds"][0]["streamSettings"];
    // The network name raw becomes tcp, and rawSettings is renamed tcpSettings; when no
    // rawSettings was sent, none is added.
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
  // A document that is not an object is refused.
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
  // Captured: a hostname target on an accepted line routed to vless-out or proxy, in either line
  // format. Not captured: IPv4 or bracketed IPv6 targets, routes to direct by tag or after an
  // arrow, rejected lines and lines without an accepted target.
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
    // At most one name per line, so the second try_recv must find the queue empty.
    auto got = captor->queue().try_recv();
    EXPECT_EQ(got.value_or(""), c.captured) << c.line;
    EXPECT_FALSE(captor->queue().try_recv()) << c.line;
  }
}

TEST(DomainCaptor, DropsNamesWhileItsQueueIsFullWithoutWaiting) {
  auto captor = newDomainCaptor(nullptr);
  // Ten names more than the queue holds: Handle must not wait, so names arriving while it is full
  // are dropped and n0 through n(kQueueSize-1) stay.
  for (std::size_t i = 0; i < DomainCaptor::kQueueSize + 10; ++i) {
    captor->Handle(sformat("1.2.3.4:5 accepted tcp:n%d.test:443 [vless-out]", i));
  }
  // Taking n0 frees one slot for late.test. Draining then yields kQueueSize more names, ending
  // with late.test, so n reaches kQueueSize + 1.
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

// --- The SOCKS tunnel's adapter steps.

struct SocksRig {
  // Members are built in declaration order, so pm exists before the routes, the tunnel and the
  // added kSocksTunDevice interface read its fake network.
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
    // The expected order: address the adapter, point DNS at loopback only for a local server, add
    // the /32 route to the server via the physical gateway, then add the default route through the
    // tunnel.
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
    // Failing the host-route step leaves two commands run, address and the failed route, and the
    // command is logged with its exit status.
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
    // The context is cancelled in the hook for the second step, and ran() shows that step never
    // ran; the error is the context's own.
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
    // Failing the forwarding-table call makes the gateway lookup fail before any adapter command
    // runs.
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
  // With no default interface, the setup reports ErrNoDefaultInterface and sends off on the state
  // channel once; the channel has room for a repeat, which would show.
  rig.pm.m.net->failNext("GetBestInterface", 1168);
  Chan<std::string> state(4);
  auto r = rig.tun.SetupSocketTun(Context::background(), 1080, state, "198.51.100.20", false, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoDefaultInterface()));
  EXPECT_TRUE(r.error().message().starts_with("GetBestInterface failed")) << r.error().message();
  EXPECT_EQ(state.try_recv().value_or(""), "off");
  EXPECT_FALSE(state.try_recv());
  EXPECT_TRUE(log.has("Error getting default interface name:")) << log.all();
  // The tunnel settings are still recorded: the proxy URL built from port 1080 and the silent log
  // level.
  EXPECT_EQ(rig.tun.settings().proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(rig.tun.settings().logLevel, "silent");
}

}  // namespace
}  // namespace velmora::vpnmanager
