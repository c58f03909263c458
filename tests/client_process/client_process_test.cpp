// The real `velmora` client process in the world of client_world.h: signing
// in, a second start, starting the service, and a proxy connection made
// through the window under Xvfb with xdotool.
#include <gtest/gtest.h>

#include "client_process/client_world.h"

namespace velmora::testing {
namespace {

// Skips unless the network namespace was made at static start; otherwise it builds a fresh world
// for each test and fails early if the backend never accepts on its port, and TearDown destroys
// it.
class ClientProcess : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kPrivateNetwork) GTEST_SKIP() << "needs root for a network namespace of its own";
    world_ = std::make_unique<ClientWorld>();
    ASSERT_TRUE(world_->ok()) << "velmora-backend did not start";
  }
  void TearDown() override { world_.reset(); }

  std::unique_ptr<ClientWorld> world_;
};

// The service is started first, as a user would have done, so the client only registers, links
// after the fixture's PIN delay and reloads its servers.
TEST_F(ClientProcess, FreshInstallationSignsInAndGoesOnline) {
  auto& w = *world_;
  ASSERT_TRUE(w.startService());
  Proc& c = w.client();
  ASSERT_TRUE(eventually([&] { return ClientWorld::saw(c, "reloadServers"); }, 30s)) << c.err();
  EXPECT_EQ(ClientWorld::states(c),
            (std::vector<std::string>{"init", "noreg", "loadingServers", "online", "reloadServers"}));
  EXPECT_EQ(w.backendCount("PUT /api/register_new_device/"), 1);
  ASSERT_TRUE(eventually([&] { return w.backendCount("GET /api/v6/get_device_awg/") == 1; }));
  // The decrypted settings keep the new token, the backend's first name and the loaded list.
  auto doc = w.settingsDoc();
  EXPECT_FALSE(doc.value("token", "").empty());
  EXPECT_EQ(doc.value("first_name", ""), "Alice");
  EXPECT_NE(doc.value("servers_json", "").find("Berlin"), std::string::npos);

  // An interrupt ends the client with exit code 0.
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

// A second client exits with code 1 and makes the first one log that it shows its main window,
// while the first keeps running.
TEST_F(ClientProcess, StoredTokenAsksOnceAndASecondStartShowsTheFirstWindow) {
  auto& w = *world_;
  ASSERT_TRUE(w.storeSettings({{"token", "tok-linked"}, {"first_name", "Bob"}, {"port", 1080}}));
  ASSERT_TRUE(w.startService());
  Proc& c = w.client();
  ASSERT_TRUE(eventually([&] { return ClientWorld::saw(c, "online"); }, 30s)) << c.err();
  EXPECT_EQ(w.backendCount("GET /api/get_device_info/"), 1);
  EXPECT_EQ(w.backendCount("PUT /api/register_new_device/"), 0);

  Proc& second = w.client();
  EXPECT_EQ(second.wait(), std::optional<int>(1));
  EXPECT_TRUE(eventually([&] { return c.err().find("showing the main window") != std::string::npos; }));
  EXPECT_TRUE(c.running());
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

// No service runs at start, so the client launches it through the deployment's launcher; the
// launches log with a single line after a further 500 ms shows that it was launched only once.
TEST_F(ClientProcess, TheClientStartsTheServiceThroughItsLauncherOnce) {
  auto& w = *world_;
  ASSERT_TRUE(w.storeSettings({{"token", "tok-linked"}, {"first_name", "Bob"}, {"servers_json", serversDoc().dump()}}));
  Proc& c = w.client();
  ASSERT_TRUE(eventually([&] { return w.servicePid() > 0 && portAccepts(kServicePort); }, 20s)) << c.err();
  ASSERT_TRUE(eventually([&] { return ClientWorld::saw(c, "online"); }, 30s)) << c.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(slurp(w.dir() + "/launches.log"), std::string(VELMORA_BIN) + " --server\n");
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

// The service is started as the elevation's rule names it: the executable
// and "--server", whatever the client itself was started with.
TEST_F(ClientProcess, TheClientsOwnArgumentsNeverReachTheService) {
  auto& w = *world_;
  ASSERT_TRUE(w.storeSettings(
      {{"token", "tok-linked"}, {"first_name", "Bob"}, {"servers_json", serversDoc().dump()}}));
  Proc& c = w.run(VELMORA_BIN, {"two words", "more"});
  ASSERT_TRUE(eventually([&] { return w.servicePid() > 0 && portAccepts(kServicePort); }, 20s)) << c.err();
  EXPECT_EQ(slurp(w.dir() + "/launches.log"), std::string(VELMORA_BIN) + " --server\n");
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

// With the stored protocol selection, a click on a row must end in a manual desktop proxy and
// tun=false in the service log, and an interrupt must leave the proxy mode at none.
TEST_F(ClientProcess, ProxyThroughTheWindowThenAnInterruptLeavesNoSystemProxy) {
  auto& w = *world_;
  if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
    GTEST_SKIP() << "Xvfb and xdotool are needed";
  }
  ASSERT_TRUE(w.useXvfb()) << "Xvfb did not start";
  ASSERT_TRUE(w.storeSettings({{"token", "tok-linked"},
                               {"first_name", "Bob"},
                               {"servers_json", serversDoc().dump()},
                               {"vpn_protocol_selected", 2}}));
  ASSERT_TRUE(w.startService());
  Proc& c = w.client();
  ASSERT_TRUE(eventually([&] { return ClientWorld::saw(c, "online"); }, 30s)) << c.err();
  ASSERT_TRUE(eventually([&] { return w.xdotool("search --name '^Velmora$'") == 0; }));
  std::this_thread::sleep_for(500ms);
  w.screenshot("proxy-online");
  // A click on the first server row (the window sits at the screen's corner).
  ASSERT_EQ(w.xdotool("search --name '^Velmora$' mousemove --window %1 150 162 click 1"), 0);
  ASSERT_TRUE(eventually([&] { return w.proxyMode() == "'manual'"; })) << c.err();
  EXPECT_NE(slurp(w.dir() + "/service.log").find("tun=false"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  w.screenshot("proxy-connected");

  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
  EXPECT_EQ(w.proxyMode(), "'none'");
}

}  // namespace
}  // namespace velmora::testing
