// The loopback backend: the answers the client relies on, read from its
// fixture as the test changes it, and its certificate authority kept in a
// folder across runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "backend/pki.h"
#include "base/format.h"
#include "client/reg_device.h"

namespace velmora::backendkit {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test gets its own folder under the temp directory, named by the process id so that
// concurrent test processes do not share fixtures, and removed in TearDown.
class LoopbackBackendTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / sformat("velmora-backend-%d", ::getpid());
    std::filesystem::create_directories(dir_);
    // An empty fixture is written first, so a backend built before a test writes its own still
    // finds a valid JSON file.
    fixture({});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary ofstream is flushed and closed at the end of the statement, so the whole fixture
  // is on disk before the next line builds or calls a backend.
  void fixture(const json& j) { std::ofstream(dir_ / "fixture.json") << j.dump(); }
  // Calls handle() directly, with no socket; an empty token sends no authorization header, which
  // is how the unauthenticated requests below are made.
  HttpReply call(LoopbackBackend& b, const std::string& method, const std::string& target,
                 const std::string& token = "", const std::string& body = "") {
    HttpRequest r{method, target, {}, body};
    if (!token.empty()) r.headers["authorization"] = "Token " + token;
    return b.handle(r);
  }
  // Parsing with exceptions off gives a discarded value instead of throwing when a reply body is
  // not JSON.
  static json body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  // The hash_check comes from client::generateHash over the regdev and the key; the backend
  // accepts it only with its registration_hash_key, so "wrong" gives 403 and "k" gives 201 below.
  static std::string registration(const std::string& regdev, const std::string& key) {
    return json{{"hash_check", client::generateHash(regdev, key)}, {"regdev", regdev}}.dump();
  }

  std::filesystem::path dir_;
};

TEST_F(LoopbackBackendTest, RegistrationLinkingAndTheAccount) {
  fixture({{"registration_hash_key", "k"},
           {"pin_delay_ms", 200},
           {"customer", {{"id", 9}, {"first_name", "Eve"}}},
           {"servers", {{"servers", json::array()}, {"subscription_id", 3}}}});
  LoopbackBackend b({(dir_ / "fixture.json").string(), std::nullopt, (dir_ / "log").string()});
  EXPECT_EQ(call(b, "PUT", "//api/register_new_device/", "", registration("d", "wrong")).status, 403);
  auto reg = call(b, "PUT", "//api/register_new_device/", "", registration("d", "k"));
  ASSERT_EQ(reg.status, 201);
  std::string token = body(reg)["token"], pin = body(reg)["pin"];
  EXPECT_EQ(pin.size(), 6u);

  // Before the fixture's pin_delay_ms of 200 has passed, the device is unlinked: customer id 0,
  // its pin still shown, and the AWG call refused with 403.
  auto before = body(call(b, "GET", "//api/get_device_info/", token));
  EXPECT_EQ(before["customer"]["id"], 0);
  EXPECT_EQ(before["pin"], pin);
  EXPECT_EQ(call(b, "GET", "//api/v6/get_device_awg/", token).status, 403);
  // 250 ms is past the 200 ms delay with 50 ms to spare. After it, the fixture's customer appears,
  // the pin is cleared and the subscription is served.
  std::this_thread::sleep_for(250ms);
  auto after = body(call(b, "GET", "//api/get_device_info/", token));
  EXPECT_EQ(after["customer"]["first_name"], "Eve");
  EXPECT_EQ(after["pin"], "");
  EXPECT_EQ(body(call(b, "GET", "//api/v6/get_device_awg/", token))["subscription_id"], 3);

  // An unknown token is 401, and so is the real token once the device is deleted.
  EXPECT_EQ(call(b, "GET", "//api/get_device_info/", "other").status, 401);
  EXPECT_EQ(call(b, "DELETE", "//api/delete_device/", token).status, 204);
  EXPECT_EQ(call(b, "GET", "//api/get_device_info/", token).status, 401);
  std::ifstream log(dir_ / "log");
  std::string first;
  std::getline(log, first);
  // The first request, the refused registration, is logged too: the doubled leading slash is
  // collapsed, auth=no because no token was sent, and host is "-" since the request had no
  // headers.
  EXPECT_EQ(first, "PUT /api/register_new_device/ auth=no 403 host=-");
}

TEST_F(LoopbackBackendTest, ScriptedFailuresSearchAndRecords) {
  // register scripts the next registrations in turn: the first fails with 502, the second gets an
  // empty pin and the third a normal six-character pin, as traced below.
  fixture({{"register", {{"fail", 1}, {"status", 502}, {"empty_pin", 1}}},
           {"devices", json::array({{{"token", "t"}, {"linked", true}}})},
           {"collections", json::array({{{"name", "News & Media"}, {"domains", {"a.test"}}},
                                        {{"name", "Games"}, {"domains", {"b.test"}}}})},
           {"status", {{"/api/check_updates/", 503}}},
           {"dns", {{"vpn.test", "127.0.0.2"}}},
           {"txt", {{"discovery.test", "127.0.0.1:1"}}}});
  LoopbackBackend b({(dir_ / "fixture.json").string(), std::nullopt, ""});
  EXPECT_EQ(call(b, "PUT", "//api/register_new_device/", "", registration("d", "any")).status, 502);
  auto noPin = call(b, "PUT", "//api/register_new_device/", "", registration("d", "any"));
  EXPECT_EQ(noPin.status, 201);
  EXPECT_EQ(body(noPin)["pin"], "");
  std::string pin = body(call(b, "PUT", "//api/register_new_device/", "", registration("d", "any")))["pin"];
  EXPECT_EQ(pin.size(), 6u);

  // "news+%26" decodes to "news &" and matches "News & Media" regardless of case, but not "Games".
  auto found = body(call(b, "GET", "//api/domaincollection/?search=news+%26", "t"));
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["name"], "News & Media");
  // The status map forces 503 on that path even for "t", a linked device from the fixture.
  EXPECT_EQ(call(b, "GET", "//api/check_updates/", "t").status, 503);
  EXPECT_EQ(call(b, "GET", "/hcheck/").status, 200);

  // The type numbers are the standard DNS types, 1 for A and 16 for TXT; answers carry a TTL of
  // 60, TXT data is quoted, and an unknown name gives an empty result.
  EXPECT_EQ(b.dns({"vpn.test.", 1}), std::vector<std::string>{"vpn.test. 60 IN A 127.0.0.2"});
  EXPECT_EQ(b.dns({"discovery.test.", 16}),
            std::vector<std::string>{"discovery.test. 60 IN TXT \"127.0.0.1:1\""});
  EXPECT_FALSE(b.dns({"other.test.", 1}));
}

TEST_F(LoopbackBackendTest, TheAuthorityIsMadeOnceAndKept) {
  // The first call creates the folder and a key readable and writable by the owner only; the
  // second loads the same certificate instead of making a new one.
  auto first = CertificateAuthority::loadOrCreate((dir_ / "ca").string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::filesystem::status(dir_ / "ca" / "ca.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = CertificateAuthority::loadOrCreate((dir_ / "ca").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certPem(), first->certPem());
  EXPECT_NE(again->issue({"127.0.0.1"}).certPem.find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace velmora::backendkit
