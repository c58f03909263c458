// The service runs the real proxy engine through ConnectVLESSStream: a VLESS
// server of our own (the engine program in its server role) on loopback
// carries the client engine's traffic to a loopback HTTP server.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/format.h"
#include "integration/proc.h"
#include "integration/service_process.h"
#include "integration/stream_reports.h"
#include "vpnmanager/http_test_server.h"
#include "vpnmanager/probe.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Reports = StreamReports<vs::VLESSStateMessage>;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

class EngineProcess : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = tempDir("velmora-engine");
    vlessPort_ = freePort();
    socksPort_ = freePort();
    // The VLESS server: its access log on its output, names of our own.
    // UseIPv4 in both engines: a name their host table maps to 127.0.0.1 is
    // sometimes also answered with ::1, where nothing of the test listens.
    json server = {{"log", {{"loglevel", "warning"}, {"access", ""}}},
                   {"inbounds",
                    {{{"listen", "127.0.0.1"},
                      {"port", vlessPort_},
                      {"protocol", "vless"},
                      {"settings", {{"clients", {{{"id", kUser}}}}, {"decryption", "none"}}}}}},
                   {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}}},
                   {"dns", {{"hosts", {{"proxied.test", "127.0.0.1"}}}}}};
    std::ofstream(dir_ + "/server.json") << server.dump();
    vless_ = std::make_unique<Proc>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", "--", "v2ray", "-config", dir_ + "/server.json"},
        std::map<std::string, std::string>{}, dir_);
    ASSERT_TRUE(eventually([&] { return portAccepts(vlessPort_); })) << vless_->out();

    svc_ = std::make_unique<ServiceProcess>(
        dir_, [&](json& cfg) { cfg["AddressEchoHost"] = sformat("127.0.0.1:%d", http_.port()); });
    ASSERT_TRUE(svc_->start()) << svc_->err();
  }

  void TearDown() override {
    svc_.reset();
    vless_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A client configuration: names go through the VLESS outbound, except
  // direct.test, which goes direct. No name is ever looked up outside the
  // engines' own host tables.
  json clientConfig() const {
    return {{"log", {{"loglevel", "none"}}},
            {"routing",
             {{"domainStrategy", "AsIs"},
              {"rules", {{{"domain", {"full:direct.test"}}, {"outboundTag", "direct"}}}}}},
            {"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", std::to_string(socksPort_)},
               {"protocol", "socks"},
               {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}}}},
            {"outbounds",
             {{{"protocol", "vless"},
               {"settings",
                {{"vnext",
                  {{{"address", "127.0.0.1"},
                    {"port", vlessPort_},
                    {"users", {{{"id", kUser}, {"encryption", "none"}, {"flow", ""}, {"level", 0}}}}}}}}},
               {"streamSettings", {{"network", "raw"}, {"security", "none"}}},
               {"tag", "vless-out"}},
              {{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}, {"tag", "direct"}}}},
            {"dns", {{"hosts", {{"direct.test", "127.0.0.1"}}}}}};
  }

  std::unique_ptr<Reports> connect(const std::string& configText, bool healthCheck) {
    vs::VLESSConfiguration req;
    req.set_vlessconfigjson(configText);
    req.set_serveripv4("127.0.0.1");
    req.set_port(socksPort_);
    req.set_dohealthcheck(healthCheck);
    auto [ctx, cancel] = withTimeout(Context::background(), 120s);
    return std::make_unique<Reports>(svc_->client()->ConnectVLESSStream(ctx, req), cancel);
  }

  // The engine's process id, from the service's log.
  int enginePid() {
    std::smatch m;
    const std::string err = svc_->err();
    static const std::regex started(R"(Proxy engine V2Ray [0-9.]+ started \(pid ([0-9]+)\))");
    return std::regex_search(err, m, started) ? std::stoi(m[1]) : -1;
  }

  Result<std::string> fetch(const std::string& host) {
    return vpnmanager::GetUrlThroughSocks5Proxy(withTimeout(Context::background(), 10s).first,
                                                sformat("http://%s:%d/", host, http_.port()),
                                                sformat("127.0.0.1:%d", socksPort_));
  }

  std::string dir_;
  int vlessPort_ = 0, socksPort_ = 0;
  HttpTestServer http_{200};
  std::unique_ptr<Proc> vless_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(EngineProcess, CarriesTrafficAndReportsNamesThatWentThroughTheProxy) {
  auto reports = connect(clientConfig().dump(), true);
  auto first = reports->at(0, 20s);
  ASSERT_TRUE(first) << svc_->err();
  EXPECT_EQ(first->state(), "on");
  EXPECT_EQ(first->domain(), "");
  EXPECT_EQ(http_.requests(), 1);  // the health check, before "on"

  for (const char* host : {"proxied.test", "direct.test", "127.0.0.1"}) {
    auto body = fetch(host);
    ASSERT_TRUE(body) << host << ": " << body.error().message() << svc_->err();
    EXPECT_EQ(*body, "127.0.0.1") << host;
  }
  auto domain = reports->at(1, 10s);
  ASSERT_TRUE(domain) << svc_->err();
  EXPECT_EQ(domain->state(), "domain");
  EXPECT_EQ(domain->domain(), "proxied.test");
  // Names through "direct" and plain addresses are not reported.
  EXPECT_FALSE(reports->at(2, 1500ms)) << reports->at(2, 0ms)->domain();
  EXPECT_TRUE(contains(vless_->out(), "accepted tcp:proxied.test:")) << vless_->out();

  const int pid = enginePid();
  ASSERT_TRUE(alive(pid)) << svc_->err();
  // The user identifier never reaches the log.
  EXPECT_FALSE(contains(svc_->err(), kUser));
  EXPECT_TRUE(reports->cancel(10s));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s));
  EXPECT_TRUE(contains(svc_->err(), "Stopping tunnel by context"));
}

TEST_F(EngineProcess, TheEngineDiesWithAKilledService) {
  auto reports = connect(clientConfig().dump(), false);
  auto first = reports->at(0, 20s);
  ASSERT_TRUE(first && first->state() == "on") << svc_->err();
  const int pid = enginePid();
  ASSERT_TRUE(alive(pid));
  svc_->kill();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s));
}

TEST_F(EngineProcess, StartFailuresEndTheStreamAsTheirStageSays) {
  json reality = clientConfig();
  reality["outbounds"][0]["streamSettings"] = {
      {"network", "raw"},
      {"security", "reality"},
      {"realitySettings", {{"serverName", "www.example.com"}, {"publicKey", "x"}, {"shortId", "ab12"}}}};
  json vision = clientConfig();
  vision["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
  json badUser = clientConfig();
  badUser["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = "not-a-user-id";
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  json busy = clientConfig();
  busy["inbounds"][0]["port"] = std::to_string(taken.local_endpoint().port());

  struct Case {
    std::string name, config;
    std::vector<std::string> states;
    std::string logged;
  };
  const Case cases[] = {
      {"invalid JSON",
       "{\"inbounds\": [",
       {"off"},
       "failed to load config: the configuration is not valid JSON"},
      // The log writes quotes escaped.
      {"REALITY",
       reality.dump(),
       {"off"},
       R"(failed to load config: the proxy engine V2Ray 4.34.0 cannot honour \"reality\" security (outbound \"vless-out\"); refusing to carry traffic without it)"},
      {"vision", vision.dump(), {"off"}, R"(cannot honour the \"xtls-rprx-vision\" flow)"},
      {"port taken", busy.dump(), {"off"}, "Failed to start: the engine ended"},
      // An engine that cannot build itself from the configuration: no state.
      {"bad user", badUser.dump(), {}, "failed to create server: the engine ended"},
  };
  for (const auto& c : cases) {
    auto reports = connect(c.config, true);
    ASSERT_TRUE(reports->ended(20s)) << c.name << svc_->err();
    std::vector<std::string> states;
    for (const auto& m : reports->all()) states.push_back(m.state());
    EXPECT_EQ(states, c.states) << c.name;
    EXPECT_TRUE(reports->status().ok()) << c.name << " " << reports->status().error_message();
    EXPECT_TRUE(eventually([&] { return contains(svc_->err(), c.logged); }, 5s)) << c.name << svc_->err();
  }
  EXPECT_FALSE(contains(svc_->err(), "Proxy engine V2Ray 4.34.0 started")) << svc_->err();
  // Nothing reached the server, least of all without the security it asked for.
  EXPECT_FALSE(contains(vless_->out(), "accepted")) << vless_->out();
  EXPECT_FALSE(contains(svc_->err(), "not-a-user-id")) << svc_->err();
}

}  // namespace
}  // namespace velmora::testing
