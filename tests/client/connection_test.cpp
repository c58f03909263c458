// Connections through the real local service with scripted workers: what the
// window, the tray and the system proxy see, the watchdog, the stop button,
// a selection while another connection is up, and the service being down.
#include <gtest/gtest.h>

#include "client/client_fixture.h"

namespace velmora::clienttest {
namespace {

// `unresolvable`: a third server whose name does not resolve (every lookup of
// it takes the resolvers' whole budget, so only the test that needs it has it).
json fixture(bool unresolvable = false) {
  json servers = json::array({serverJson("Amsterdam 1", "vpn1.test:51820", false),
                              serverJson("Amsterdam 2", "vpn1.test:51821", true)});
  if (unresolvable) servers.push_back(serverJson("Nowhere", "nowhere.test:51820", true));
  return {{"devices", json::array({{{"token", "tok"}, {"linked", true}}})},
          {"customer", {{"id", 7}, {"first_name", "Alice"}}},
          {"servers", {{"servers", servers}, {"subscription_id", 42}}},
          {"dns", {{"vpn1.test", "127.0.0.1"}}}};
}

// A client online from its stored account, ready to connect.
class Connect : public ::testing::Test {
protected:
  void SetUp() override { backend_ = std::make_unique<BackendScope>(fixture()); }
  void useUnresolvableServer() {
    backend_.reset();
    backend_ = std::make_unique<BackendScope>(fixture(true));
    unresolvable_ = true;
  }
  void TearDown() override {
    h_.reset();
    backend_.reset();
  }

  ClientHarness& start(client::Timings t = fastTimings(), bool serviceUp = true) {
    h_ = std::make_unique<ClientHarness>(*backend_, t);
    {
      std::lock_guard lk(h_->settings.Mu);
      h_->settings.Token = "tok";
      h_->settings.FirstName = "Alice";
      h_->settings.ServersJson = fixture(unresolvable_)["servers"].dump();
    }
    h_->settings.SavePreferences();
    h_->start(serviceUp);
    EXPECT_TRUE(h_->online());
    if (serviceUp) {
      EXPECT_TRUE(eventually([&] { return h_->settings.VelmoraServerIsRunning.load(); }));
    }
    return *h_;
  }

  static std::string title(const std::string& t) { return "Title " + t; }

  std::unique_ptr<BackendScope> backend_;
  std::unique_ptr<ClientHarness> h_;
  bool unresolvable_ = false;
};

TEST_F(Connect, AmneziaWireGuardUpAndDownWithTheStopButton) {
  auto& h = start();
  h.select(0);
  ASSERT_TRUE(h.view.waitFor(title("VPN - connected ✅")));
  EXPECT_TRUE(h.view.has(title("VPN - connecting…")));
  EXPECT_EQ(h.view.with("Phase"), (std::vector<std::string>{"Phase Connecting", "Phase Connected"}));
  EXPECT_EQ(h.script.log(), std::vector<std::string>{"awg 127.0.0.1"});
  EXPECT_TRUE(h.settings.Preferences->contains("CurrentServiceDNS"));

  h.core->actions().StopPressed();
  ASSERT_TRUE(h.view.waitFor(title("VPN/Proxy - disconnected")));
  EXPECT_TRUE(h.view.has(title("VPN - disconnecting…")));
  EXPECT_TRUE(h.view.waitFor("Unselect 0"));
  EXPECT_TRUE(h.view.waitFor("Phase Disconnected"));
  EXPECT_TRUE(eventually([&] { return h.script.running == 0; }));
  EXPECT_FALSE(h.settings.Preferences->contains("CurrentServiceDNS"));
  EXPECT_FALSE(h.core->manager.ConnectedStatus);
}

TEST_F(Connect, ASelectionWhileConnectedWaitsForTheFirstConnectionToEnd) {
  auto& h = start();
  h.select(0);
  ASSERT_TRUE(h.view.waitFor("Phase Connected"));
  // The second connection's worker looks at the client when it starts.
  std::atomic<int> startedWhileUp{-1};
  h.script.awgOnAfterMs = 20;
  auto* status = &h.core->manager.ConnectedStatus;
  {
    std::lock_guard lk(h.script.mu);
    h.script.onStart = [&, status] { startedWhileUp = status->load() ? 1 : 0; };
  }
  h.select(1);
  ASSERT_TRUE(eventually([&] { return h.script.log().size() == 2; }));
  EXPECT_EQ(startedWhileUp, 0);
  ASSERT_TRUE(eventually([&] { return h.view.count("Phase Connected") == 2; }));
  EXPECT_TRUE(h.view.has("Unselect 0"));
  EXPECT_EQ(h.script.running, 1);
}

TEST_F(Connect, WithTheServiceDownASelectionStartsItAndUnselects) {
  auto& h = start(fastTimings(), /*serviceUp=*/false);
  ASSERT_TRUE(eventually([&] { return h.serviceStarts == 1; }));  // the health poller, once
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.serviceStarts, 1);
  h.select(0);
  ASSERT_TRUE(eventually([&] { return h.serviceStarts == 2; }));
  EXPECT_TRUE(h.view.waitFor("UnselectAll"));
  EXPECT_FALSE(h.view.has("Phase Connecting"));
}

TEST_F(Connect, ProxyConnectionSetsTheSystemProxyAndRemovesItWhenOff) {
  auto& h = start();
  h.setProtocol(settings::kProtocolProxy);
  h.select(1);
  ASSERT_TRUE(h.view.waitFor(title("Proxy - connected ✅")));
  EXPECT_TRUE(h.settings.ProxyIsRunning);
  int port = 0;
  {
    std::lock_guard lk(h.settings.Mu);
    port = h.settings.Port;
  }
  EXPECT_GE(port, 1080);
  auto values = h.proxy->values();
  EXPECT_EQ(values["ProxyServer"], sformat("socks5://127.0.0.1:%d", port));
  EXPECT_EQ(values["ProxyEnable"], "1");

  h.core->stopVPNChannel.send(true);  // the tray's disconnect entry
  ASSERT_TRUE(h.view.waitFor(title("VPN/Proxy - disconnected")));
  EXPECT_FALSE(h.settings.ProxyIsRunning);
  values = h.proxy->values();
  EXPECT_EQ(values["ProxyEnable"], "0");
  EXPECT_EQ(values["AutoConfigURL"], "");

  // "VPN v2" removes a proxy left behind by anything else.
  h.proxy->setProxyEnable(true);
  h.setProtocol(settings::kProtocolVless);
  h.select(1);
  ASSERT_TRUE(h.view.waitFor(title("VPN - connected ✅")));
  EXPECT_EQ(h.proxy->values()["ProxyEnable"], "0");
  EXPECT_FALSE(h.settings.ProxyIsRunning);
}

TEST_F(Connect, TheWatchdogCancelsOnlyItsOwnAttempt) {
  auto t = fastTimings();
  t.connectTimeout = 1000ms;
  auto& h = start(t);
  // An attempt that never comes up ends after the timeout.
  h.script.awgOnAfterMs = -1;
  auto t0 = Clock::now();
  h.select(0);
  ASSERT_TRUE(h.view.waitFor("Phase Disconnected", 5s));
  EXPECT_GE(Clock::now() - t0, 900ms);
  EXPECT_TRUE(eventually([&] { return h.script.running == 0; }));

  // A replaced attempt's watchdog leaves the newer attempt alone: A never
  // comes up, B is selected halfway and comes up after A's timeout.
  h.view.clear();
  h.select(0);
  ASSERT_TRUE(h.view.waitFor("Phase Connecting"));
  std::this_thread::sleep_for(500ms);
  h.script.awgOnAfterMs = 700;
  h.select(1);
  ASSERT_TRUE(h.view.waitFor("Phase Connected", 5s));
  std::this_thread::sleep_for(700ms);  // past B's own timeout too
  EXPECT_TRUE(h.core->manager.ConnectedStatus);
  EXPECT_EQ(h.script.running, 1);
  EXPECT_EQ(h.view.with("Phase Connected").size(), 1u);
}

TEST_F(Connect, TheStopButtonCancelsTheAttemptUnderWay) {
  auto& h = start();
  h.script.awgOnAfterMs = -1;
  h.select(0);
  ASSERT_TRUE(eventually([&] { return h.script.running == 1; }));
  h.select(1);  // replaces the first attempt
  ASSERT_TRUE(eventually([&] { return h.script.log().size() == 2; }));
  h.core->actions().StopPressed();
  ASSERT_TRUE(eventually([&] { return h.script.running == 0; }));
  EXPECT_TRUE(h.view.waitFor(title("VPN - disconnecting…")));
  EXPECT_TRUE(h.view.waitFor("Unselect 1"));
}

TEST_F(Connect, AConnectThatFailsBeforeItsFlowReturnsToIdleAtOnce) {
  useUnresolvableServer();
  auto& h = start();
  // A name that does not resolve: an error window, then idle.
  h.select(2);
  ASSERT_TRUE(h.view.waitFor("Phase Disconnected", 8s));
  EXPECT_TRUE(h.view.has("UnselectAll"));
  ASSERT_EQ(h.infos().size(), 1u);
  EXPECT_EQ(h.infos()[0].rfind("Error: Could not connect to VPN server: ", 0), 0u) << h.infos()[0];

  // "VPN v2" on a server without a proxy configuration: nothing to start.
  h.view.clear();
  h.setProtocol(settings::kProtocolVless);
  auto t0 = Clock::now();
  h.select(0);
  ASSERT_TRUE(h.view.waitFor("Phase Disconnected"));
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(h.view.with("Phase"), (std::vector<std::string>{"Phase Connecting", "Phase Disconnected"}));
  EXPECT_TRUE(h.script.log().empty());
}

TEST_F(Connect, DomainsOfAProxyConnectionAreRecordedUntilItEnds) {
  auto& h = start();
  {
    std::lock_guard lk(h.script.mu);
    h.script.domains = {"a.test", "b.test", "a.test"};
  }
  h.settings.CollectDomains->store(true);
  h.setProtocol(settings::kProtocolProxy);
  for (int round = 0; round < 2; ++round) {
    h.select(1);
    ASSERT_TRUE(h.view.waitFor("Phase Connected"));
    auto map = h.settings.CurrentDomainCollectionMap.load();
    ASSERT_TRUE(eventually([&] {
      auto a = map->Get("a.test");
      return a && a->Count == 2 * (round + 1);
    }));
    EXPECT_EQ(map->Get("b.test")->Count, round + 1);
    EXPECT_EQ(h.view.count("Recorded a.test"), round == 0 ? 1 : 0);  // new to the collector once
    EXPECT_EQ(h.core->connections()->recorders(), 1u);
    h.core->actions().StopPressed();
    ASSERT_TRUE(h.view.waitFor("Phase Disconnected"));
    // One recorder per connection: it ends with its connection.
    EXPECT_TRUE(eventually([&] { return h.core->connections()->recorders() == 0; }));
    h.view.clear();
  }
}

TEST(Bootstrap, TheBackendProxyWaitsForTheServiceToAnswer) {
  BackendScope b(fixture());
  auto t = fastTimings();
  t.healthPoll = 400ms;  // the first health check comes late
  ClientHarness h(b, t);
  h.start();
  ASSERT_TRUE(eventually([&] { return h.settings.FreeProxyPort.load() != 0; }));
  int port = h.settings.FreeProxyPort;
  EXPECT_GE(port, 2080);
  EXPECT_LE(port, 3080);
  EXPECT_TRUE(eventually([&] { return h.script.saw(sformat("apiproxy %d", port)); }));
}

}  // namespace
}  // namespace velmora::clienttest
