// Sign-in, server loading and update checks against the loopback backend:
// the state sequence the window sees, what the backend was asked, what the
// settings keep.
#include <gtest/gtest.h>

#include "client/client_fixture.h"
#include "client/reg_device.h"
#include "settings/settings_file.h"

namespace velmora::clienttest {
namespace {

// The window's account states, in order.
std::vector<std::string> states(const RecordingView& v) {
  // Keeps each log entry that starts with one of the state names, suffix included (as in
  // "LoadingServers Alice"), and drops other entries such as "Account ..." lines; no entry starts
  // with two of these names, so each is kept at most once.
  std::vector<std::string> out;
  for (const auto& e : v.log()) {
    for (const char* s : {"InitState", "NoRegState", "NoRegPinState", "LoadingServers", "OnlineState", "StopState"}) {
      if (e.rfind(s, 0) == 0) out.push_back(e);
    }
  }
  return out;
}

// Three servers, two of them on vpn1.test differing only in port, so the address cache later gets
// two entries for three rows; the update version equals the version in the client's device string,
// so no update button appears by default.
json fixture() {
  json servers = json::array({serverJson("Amsterdam 1", "vpn1.test:51820", false),
                              serverJson("Amsterdam 2", "vpn1.test:51821", true),
                              serverJson("Berlin", "vpn2.test:51820", true)});
  return {{"registration_hash_key", deploy::defaults().RegistrationHashKey},
          {"pin_delay_ms", 100},
          {"customer", {{"id", 7}, {"first_name", "Alice"}}},
          {"servers", {{"servers", servers}, {"subscription_id", 42}}},
          {"dns", {{"vpn1.test", "127.0.0.1"}, {"vpn2.test", "127.0.0.2"}}},
          {"ipv4_ru", {{"svc", {"192.0.2.0/24"}}}},
          {"update", {{"version", 2.802}, {"url", "https://download.test/velmora"}}}};
}

// Writes the stored part of the settings, as an earlier run would have.
void storeAccount(ClientHarness& h, const std::string& token, const std::string& serversJson,
                  const std::string& firstName = "Stored") {
  {
    // The three stored fields are written under the settings mutex, and the block ends so that the
    // lock is released before the preferences are saved.
    std::lock_guard lk(h.settings.Mu);
    h.settings.Token = token;
    h.settings.ServersJson = serversJson;
    h.settings.FirstName = firstName;
  }
  h.settings.SavePreferences();
}

TEST(RegDev, HashAndDescription) {
  // HMAC-SHA256 test vector (RFC 4231, case 2).
  EXPECT_EQ(client::generateHash("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The fake platform gives a fixed machine id and the host name "fakehost", so the device string
  // is fixed: platform, id, host and version joined by colons.
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto plat = platform::fake::makePlatform(world);
  auto dev = client::getRegDev(*plat.system, "k");
  EXPECT_EQ(dev.regDev, "windows:00000000-0000-0000-0000-000000000001:fakehost:2.802");
  // The check value is the same HMAC taken over the device string with the key passed to
  // getRegDev.
  EXPECT_EQ(dev.hashCheck, client::generateHash(dev.regDev, "k"));
  EXPECT_EQ(dev.hostName, "fakehost");
  EXPECT_FALSE(dev.err);
}

TEST(SignIn, FreshInstallationRegistersShowsThePinAndGoesOnlineWhenLinked) {
  auto fx = fixture();
  fx["pin_delay_ms"] = -1;  // linked only when the test says so
  BackendScope b(fx);
  ClientHarness h(b);
  h.start();
  // Registration finishes before NoRegState, so a token, the PIN and the device name are already
  // in the settings when it appears.
  ASSERT_TRUE(h.view.waitFor("NoRegState"));
  std::string pin;
  {
    std::lock_guard lk(h.settings.Mu);
    pin = h.settings.PinCode;
    EXPECT_FALSE(h.settings.Token.empty());
    EXPECT_EQ(h.settings.DeviceName, "fakehost");
  }
  EXPECT_EQ(pin.size(), 6u);
  // The login button shows the PIN.
  h.core->actions().LoginPressed();
  ASSERT_TRUE(h.view.waitFor("NoRegPinState"));
  // Not linked yet: polled without counting failures.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.view.has("StopState"));

  // Setting the delay to zero in the live fixture makes the next poll find the device linked,
  // which drives LoadingServers and then OnlineState.
  fx["pin_delay_ms"] = 0;
  b.setFixture(fx);
  ASSERT_TRUE(h.online());
  // LoadingServers carries the first name from the backend's customer record, not a stored one.
  EXPECT_EQ(states(h.view), (std::vector<std::string>{"InitState", "NoRegState", "NoRegPinState",
                                                      "LoadingServers Alice", "OnlineState"}));
  EXPECT_EQ(b.count("PUT /api/register_new_device/"), 1);  // with a hash the backend accepted
  EXPECT_TRUE(h.view.waitFor("Account Alice #42"));
  std::lock_guard lk(h.settings.Mu);
  EXPECT_EQ(h.settings.FirstName, "Alice");
  // The PIN is cleared once the device is linked, and the CIDR lists come from the fixture's
  // ipv4_ru entry under "svc".
  EXPECT_TRUE(h.settings.PinCode.empty());
  EXPECT_EQ(h.settings.RuCidrIPv4.count("svc"), 1u);
}

// A stored token with no stored list goes through InitState to one device-info request;
// LoadingServers then shows the stored name, not the backend's "Alice".
TEST(SignIn, StoredTokenOfALinkedDeviceAsksOnceAndNeverRegisters) {
  auto fx = fixture();
  fx["devices"] = json::array({{{"token", "tok-linked"}, {"linked", true}}});
  BackendScope b(fx);
  ClientHarness h(b);
  storeAccount(h, "tok-linked", "");
  h.start();
  ASSERT_TRUE(h.online());
  EXPECT_EQ(states(h.view), (std::vector<std::string>{"InitState", "LoadingServers Stored", "OnlineState"}));
  EXPECT_EQ(b.count("GET /api/get_device_info/"), 1);
  EXPECT_EQ(b.count("PUT /api/register_new_device/"), 0);
}

// With a stored list the client goes straight to OnlineState, skipping InitState and the
// device-info request; the account line then appears once from the stored list and once more from
// the single reload.
TEST(SignIn, StoredListGoesOnlineWithoutSignInAndTheReloadKeepsTheLayout) {
  auto fx = fixture();
  fx["devices"] = json::array({{{"token", "tok-linked"}, {"linked", true}}});
  BackendScope b(fx);
  ClientHarness h(b);
  storeAccount(h, "tok-linked", fx["servers"].dump());
  h.start();
  ASSERT_TRUE(h.online());
  // The reload requested by "online" applies the list again in place.
  ASSERT_TRUE(eventually([&] { return h.view.count("Account Stored #42") == 2; }));
  ASSERT_TRUE(h.view.waitFor("RefreshServerList"));
  EXPECT_EQ(b.count("GET /api/get_device_info/"), 0);
  EXPECT_EQ(b.count("GET /api/v6/get_device_awg/"), 1);
  EXPECT_EQ(h.view.count("OnlineState"), 1);
  EXPECT_EQ(states(h.view), std::vector<std::string>{"OnlineState"});
}

TEST(SignIn, FailuresAreRetriedApartAndTheFifthStops) {
  struct Case {
    const char* name;
    json reg;
    const char* end;
    int registrations;
  };
  const Case cases[] = {
      // Five counted failures, each followed by the retry wait.
      {"five failures", {{"fail", 5}}, "StopState", 5},
      // An answer without a PIN is dropped and registered again, uncounted.
      {"four failures and an empty PIN", {{"fail", 4}, {"empty_pin", 1}}, "NoRegState", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = fixture();
    fx["register"] = c.reg;
    fx["pin_delay_ms"] = -1;
    BackendScope b(fx);
    // The other waits are shortened and the retry wait is set to 60 ms, so the lower bound of four
    // waits (240 ms) is large enough to measure.
    auto t = fastTimings();
    t.signInRetry = 60ms;
    ClientHarness h(b, t);
    auto t0 = Clock::now();
    h.start();
    ASSERT_TRUE(h.view.waitFor(c.end));
    // Five attempts have four waits between them, so reaching the end state takes at least four
    // retry waits.
    EXPECT_GE(Clock::now() - t0, 4 * t.signInRetry);
    EXPECT_EQ(b.count("PUT /api/register_new_device/"), c.registrations);
    // No further registration within 200 ms shows that the end state stops the loop.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b.count("PUT /api/register_new_device/"), c.registrations);
    // Trace of the second case: four counted failures, then an answer without a PIN that is
    // dropped without counting, then a successful one, giving six registrations and NoRegState,
    // never StopState.
    EXPECT_FALSE(h.view.has(std::string(c.end) == "StopState" ? "NoRegState" : "StopState"));
  }
}

// The fixture lists no devices, so the stored token is refused; the client registers once, stores
// a new token, and goes online because the default PIN delay links it after 100 ms.
TEST(SignIn, ARefusedStoredTokenIsDroppedAndTheDeviceRegistersAgain) {
  BackendScope b(fixture());
  ClientHarness h(b);
  storeAccount(h, "tok-unknown", "");
  h.start();
  ASSERT_TRUE(h.online());
  EXPECT_EQ(b.count("PUT /api/register_new_device/"), 1);
  std::lock_guard lk(h.settings.Mu);
  EXPECT_NE(h.settings.Token, "tok-unknown");
}

// With the reload answered by 503, the stored list is applied twice, no info message is shown, and
// the book keeps the three stored servers.
TEST(Reload, ABackendThatIsDownFallsBackToTheStoredList) {
  auto fx = fixture();
  fx["status"] = {{"/api/v6/get_device_awg/", 503}};
  BackendScope b(fx);
  ClientHarness h(b);
  storeAccount(h, "tok-any", fixture()["servers"].dump());
  h.start();
  ASSERT_TRUE(h.online());
  ASSERT_TRUE(eventually([&] { return h.view.count("Account Stored #42") == 2; }));
  EXPECT_EQ(b.count("GET /api/v6/get_device_awg/"), 1);
  EXPECT_TRUE(h.infos().empty());
  EXPECT_EQ(h.core->book.list().size(), 3u);
}

// The replacement body has a number where the list belongs, so decoding fails: the subscription
// shows as #0, the book stays empty, one error is reported, and refreshing is enabled again.
TEST(Reload, AListThatDoesNotDecodeShowsNumberZeroAndAnError) {
  auto fx = fixture();
  fx["devices"] = json::array({{{"token", "tok-linked"}, {"linked", true}}});
  fx["servers_text"] = R"({"servers": 5, "subscription_id": 42})";
  BackendScope b(fx);
  ClientHarness h(b);
  storeAccount(h, "tok-linked", "", "Bob");
  h.start();
  ASSERT_TRUE(h.view.waitFor("OnlineState"));
  ASSERT_TRUE(h.view.waitFor("Account Bob #0"));
  ASSERT_TRUE(eventually([&] { return !h.infos().empty(); }));
  EXPECT_EQ(h.infos(), std::vector<std::string>{"Error: Could not get VPN servers list!"});
  EXPECT_TRUE(h.core->book.list().empty());
  EXPECT_TRUE(h.view.waitFor("Refresh on"));
}

// The stored token is not among the fixture's devices, and a PIN delay of -1 keeps the new
// registration unlinked, so the client stays at NoRegState after the logout.
TEST(Reload, AnInvalidTokenSignsTheUserOutAndRegistersAnew) {
  auto fx = fixture();
  fx["pin_delay_ms"] = -1;
  BackendScope b(fx);
  ClientHarness h(b);
  storeAccount(h, "tok-expired", fixture()["servers"].dump());
  h.settings.Preferences->setString("Tunnels", "x");
  h.settings.Preferences->setString("ProxyDomains", "a.test");
  h.settings.Preferences->setInt("VPNProtocol", 1);
  h.start();
  ASSERT_TRUE(h.view.waitFor("OnlineState"));
  // The reload meets 401: session-expired message, forced logout, new registration.
  ASSERT_TRUE(h.view.waitFor("NoRegState"));
  ASSERT_TRUE(eventually([&] { return b.count("PUT /api/register_new_device/") == 1; }));
  EXPECT_EQ(h.infos(), std::vector<std::string>{"Session expired: Your session has expired. Please log in again."});
  // An account line was still shown before the logout.
  EXPECT_TRUE(h.view.has("Account "));
  // A forced logout removes these preference keys and empties the book.
  for (const char* key : {"Tunnels", "ProxyDomains", "VPNProtocol"}) EXPECT_FALSE(h.settings.Preferences->contains(key));
  EXPECT_TRUE(h.core->book.list().empty());
  EXPECT_FALSE(h.core->isLogged);
}

// The cache is keyed by host, so the three servers give two entries, one per DNS name in the
// fixture.
TEST(ServerList, ServersOnOneHostShareTheirAddressCacheEntry) {
  auto fx = fixture();
  fx["devices"] = json::array({{{"token", "tok-linked"}, {"linked", true}}});
  BackendScope b(fx);
  ClientHarness h(b);
  storeAccount(h, "tok-linked", fx["servers"].dump());
  h.start();
  ASSERT_TRUE(h.online());
  auto cache = [&] {
    std::lock_guard lk(h.settings.ServerIPCacheMu);
    return h.settings.ServerIPCache;
  };
  ASSERT_TRUE(eventually([&] { return cache().size() == 2; }));
  EXPECT_EQ(cache(), (std::map<std::string, std::string>{{"vpn1.test", "127.0.0.1"}, {"vpn2.test", "127.0.0.2"}}));
  // Rows are numbered by their place in the list, and the cache is saved.
  auto list = h.core->book.list();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[static_cast<std::size_t>(i)]->Id, i);
  ASSERT_TRUE(eventually([&] {
    // The settings file is encrypted, so it is decrypted before looking for the second host's
    // address.
    auto doc = settings::decryptFromFile(h.world->userConfigDir + "/velmora/settings.dat", kSettingsPassphrase);
    return doc && doc->find("127.0.0.2") != std::string::npos;
  }));
}

TEST(Updates, OnlyANewerVersionShowsTheButton) {
  // 2.81 is newer than the client's 2.802, while 2.802 and 2.8 are not, so only the first pass
  // shows the button.
  for (double version : {2.81, 2.802, 2.8}) {
    SCOPED_TRACE(version);
    auto fx = fixture();
    fx["devices"] = json::array({{{"token", "tok-linked"}, {"linked", true}}});
    fx["update"] = {{"version", version}, {"url", "https://download.test/velmora"}};
    BackendScope b(fx);
    settings::VelmoraSettings s;
    s.Token = "tok-linked";
    FakeUi ui;
    RecordingView view;
    auto world = std::make_shared<platform::fake::FakeWorld>();
    // The Account is built directly from settings that hold a linked token, without the harness,
    // so only the update check reaches the backend.
    client::Account account({s, platform::fake::makePlatform(world).system, "k", [] { return false; },
                             [&s, &b] { return api::NewVelmoraAPI(api::backendSettings(b.deployment()), s); }, nullptr, fastTimings()},
                            Context::background());
    account.checkUpdates(view, ui.poster());
    // The update result is posted asynchronously, so the test waits before checking the view.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(view.has("ShowUpdate https://download.test/velmora"), version > 2.802);
    EXPECT_EQ(b.count("GET /api/check_updates/"), 1);
  }
}

}  // namespace
}  // namespace velmora::clienttest
