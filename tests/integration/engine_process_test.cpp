// The service runs the real proxy engine through ConnectVLESSStream: a VLESS
// server of our own (the engine program in its server role) on loopback
// carries the client engine's traffic to a loopback HTTP server.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/format.h"
#include "integration/proc.h"
#include "integration/service_process.h"
#include "integration/stream_reports.h"
#include "vpnmanager/engine_config.h"
#include "vpnmanager/http_test_server.h"
#include "vpnmanager/service/probe.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Reports = StreamReports<vs::VLESSStateMessage>;

// The one user identifier the VLESS server admits and the client configuration presents; a test
// checks it never appears in the service's log.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Signal 0 sends nothing and only tests whether the process exists; a pid of 0 or below is never
// alive, so the -1 that enginePid returns on a miss reads as dead.
bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The refusal the service logs for a key of the configuration (quotes
// escaped, as the log writes them).
std::string refusal(const std::string& key) {
  // The key is spliced inside escaped quotes, so refusal("api") gives the text ending in \"api\"
  // is not accepted, which is the form the tests search for in the service's log.
  return sformat(R"(failed to load config: engine configuration: \"%s\" is not accepted)", key);
}

// What the descriptors of a process from `from` on refer to ("socket:[N]",
// "pipe:[N]", a path); event and poll descriptors name no object of their
// own and are left out.
std::set<std::string> objectsHeld(int pid, int from) {
  // A set, so several descriptors that point at one object count once and lookups in the other
  // process's set are cheap.
  std::set<std::string> out;
  std::error_code ec;
  // The error code keeps a process that has already ended from throwing; the loop then just yields
  // an empty set.
  for (const auto& e : std::filesystem::directory_iterator(sformat("/proc/%d/fd", pid), ec)) {
    // Descriptors are the entry names under fd, so "7" gives 7; with from = 3 the standard streams
    // are skipped.
    if (std::stoi(e.path().filename().string()) < from) continue;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // Event, epoll and similar descriptors all read as "anon_inode:..." whichever process holds
    // them, so keeping them would make unrelated descriptors look shared.
    if (!ec && !target.string().starts_with("anon_inode:")) out.insert(target.string());
  }
  return out;
}

// A field of /proc/PID/status, as written there.
std::string statusField(int pid, const std::string& field) {
  // Each line of the status file reads "Name:" then tab-separated values.
  std::ifstream in(sformat("/proc/%d/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      // The leading spaces and tabs are stripped, but the tabs between values stay, so
      // "Uid:\t1\t1\t1\t1" gives "1\t1\t1\t1" and an empty "Groups:\t" gives "".
      auto v = line.substr(field.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      return v;
    }
  }
  // A marker that no expected value equals, so a missing field fails the comparison instead of
  // matching an empty one.
  return "(none)";
}

// Each test gets its own folder, ports, VLESS server, HTTP server and service; the client engine
// is only started by connect, through the service.
class EngineProcess : public ::testing::Test {
protected:
  void SetUp() override {
    // Ports are picked before the configurations are written because both the server and client
    // JSON embed them; another process could still take one in between.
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
    // The server's access log goes to its output, which the tests read through vless_->out() to
    // see which names reached it.
    std::ofstream(dir_ + "/server.json") << server.dump();
    // setpriv with --pdeathsig KILL makes the VLESS server die with the test process, however the
    // test ends.
    vless_ = std::make_unique<Proc>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", "--", "v2ray", "-config", dir_ + "/server.json"},
        std::map<std::string, std::string>{}, dir_);
    // The service must not start before the server accepts connections, since the first connect's
    // health check goes through it.
    ASSERT_TRUE(eventually([&] { return portAccepts(vlessPort_); })) << vless_->out();

    svc_ = std::make_unique<ServiceProcess>(
        dir_, [&](json& cfg) { cfg["AddressEchoHost"] = sformat("127.0.0.1:%d", http_.port()); });
    ASSERT_TRUE(svc_->start()) << svc_->err();
  }

  void TearDown() override {
    // The service goes first: its destructor sends SIGTERM and waits, so it can stop its engine
    // and clean its folders before the server and the directory go away.
    svc_.reset();
    vless_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A client configuration: names go through the VLESS outbound, except
  // direct.test, which goes direct. No name is ever looked up outside the
  // engines' own host tables.
  json clientConfig() const {
    // The SOCKS port is written as a string; the refusal tests show the service compares it with
    // the port asked for in connect.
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

  // Asks for the engine's SOCKS port `port` (0: the test's own).
  std::unique_ptr<Reports> connect(const std::string& configText, bool healthCheck, int port = 0) {
    vs::VLESSConfiguration req;
    req.set_vlessconfigjson(configText);
    req.set_serveripv4("127.0.0.1");
    // The requested port has to match the inbound's port, or the configuration is refused; cases
    // that change the inbound's port pass that same port here.
    req.set_port(port ? port : socksPort_);
    req.set_dohealthcheck(healthCheck);
    // The cancel function goes with the stream, so a test can end the connection as a client would
    // and see the engine stop.
    auto [ctx, cancel] = withTimeout(Context::background(), 120s);
    return std::make_unique<Reports>(svc_->client()->ConnectVLESSStream(ctx, req), cancel);
  }

  // The engine's process id, from the service's log.
  int enginePid() {
    std::smatch m;
    const std::string err = svc_->err();
    // Matches the first engine start in the whole log so far; a test that connects twice gets the
    // first pid.
    static const std::regex started(R"(Proxy engine V2Ray [0-9.]+ started \(pid ([0-9]+)\))");
    return std::regex_search(err, m, started) ? std::stoi(m[1]) : -1;
  }

  Result<std::string> fetch(const std::string& host) {
    // The URL's host is resolved by the engines, through their host tables, not by this process.
    return vpnmanager::GetUrlThroughSocks5Proxy(withTimeout(Context::background(), 10s).first,
                                                sformat("http://%s:%d/", host, http_.port()),
                                                sformat("127.0.0.1:%d", socksPort_));
  }

  std::string dir_;
  int vlessPort_ = 0, socksPort_ = 0;
  // Declared before vless_ and svc_, so it is built before SetUp and outlives both.
  HttpTestServer http_{200};
  std::unique_ptr<Proc> vless_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(EngineProcess, CarriesTrafficAndReportsNamesThatWentThroughTheProxy) {
  // The health check is asked for, so "on" should only be sent after a request has gone through
  // the tunnel.
  auto reports = connect(clientConfig().dump(), true);
  auto first = reports->at(0, 20s);
  ASSERT_TRUE(first) << svc_->err();
  EXPECT_EQ(first->state(), "on");
  EXPECT_EQ(first->domain(), "");
  EXPECT_EQ(http_.requests(), 1);  // the health check, before "on"

  // proxied.test is known only to the server's host table and goes through VLESS; direct.test
  // matches the routing rule and is resolved by the client; the bare address takes the first
  // outbound, which is VLESS.
  for (const char* host : {"proxied.test", "direct.test", "127.0.0.1"}) {
    auto body = fetch(host);
    ASSERT_TRUE(body) << host << ": " << body.error().message() << svc_->err();
    EXPECT_EQ(*body, "127.0.0.1") << host;
  }
  // Of the three fetches only proxied.test is both a name and routed through the proxy, so it is
  // the single report expected.
  auto domain = reports->at(1, 10s);
  ASSERT_TRUE(domain) << svc_->err();
  EXPECT_EQ(domain->state(), "domain");
  EXPECT_EQ(domain->domain(), "proxied.test");
  // Names through "direct" and plain addresses are not reported.
  EXPECT_FALSE(reports->at(2, 1500ms)) << reports->at(2, 0ms)->domain();
  // The server's log shows the name, not an address, so the client passed it on unresolved.
  EXPECT_TRUE(contains(vless_->out(), "accepted tcp:proxied.test:")) << vless_->out();

  const int pid = enginePid();
  ASSERT_TRUE(alive(pid)) << svc_->err();
  // The user identifier never reaches the log.
  EXPECT_FALSE(contains(svc_->err(), kUser));
  // Ending the stream from the client side must stop the engine and make the service log why.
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
  // SIGKILL gives the service no chance to stop its engine itself, so this checks that the engine
  // does not outlive it.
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
  // Binding port 0 lets the system choose; the acceptor stays open for the whole loop, so the port
  // stays taken while the engine tries it.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int takenPort = taken.local_endpoint().port();
  json busy = clientConfig();
  // The requested port is set to the same number so the service's own check passes and only the
  // engine's bind fails.
  busy["inbounds"][0]["port"] = std::to_string(takenPort);

  struct Case {
    std::string name, config;
    std::vector<std::string> states;
    std::string logged;
    int port = 0;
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
      {"port taken", busy.dump(), {"off"}, "Failed to start: the engine ended", takenPort},
      // An engine that cannot build itself from the configuration: no state.
      {"bad user", badUser.dump(), {}, "failed to create server: the engine ended"},
  };
  for (const auto& c : cases) {
    auto reports = connect(c.config, true, c.port);
    ASSERT_TRUE(reports->ended(20s)) << c.name << svc_->err();
    std::vector<std::string> states;
    for (const auto& m : reports->all()) states.push_back(m.state());
    EXPECT_EQ(states, c.states) << c.name;
    // Every failure ends the stream normally; the cause shows only in the states and in the log.
    EXPECT_TRUE(reports->status().ok()) << c.name << " " << reports->status().error_message();
    EXPECT_TRUE(eventually([&] { return contains(svc_->err(), c.logged); }, 5s)) << c.name << svc_->err();
  }
  // None of the cases should get as far as an engine reporting that it started.
  EXPECT_FALSE(contains(svc_->err(), "Proxy engine V2Ray 4.34.0 started")) << svc_->err();
  // Nothing reached the server, least of all without the security it asked for.
  EXPECT_FALSE(contains(vless_->out(), "accepted")) << vless_->out();
  EXPECT_FALSE(contains(svc_->err(), "not-a-user-id")) << svc_->err();
}

TEST_F(EngineProcess, RefusesEverythingAConnectionDoesNotNeedNamingTheKey) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string logged;
    int port = 0;
  };
  const Case cases[] = {
      {"an open proxy beside ours",
       [](json& c) {
         // Added as inbounds[1], so the refusal names that whole entry.
         c["inbounds"].push_back({{"listen", "0.0.0.0"}, {"port", 1081}, {"protocol", "socks"}});
       },
       refusal("inbounds[1]")},
      {"our inbound on every address", [](json& c) { c["inbounds"][0]["listen"] = "0.0.0.0"; },
       refusal("inbounds[0].listen")},
      {"a port other than the requested one", [](json& c) { c["inbounds"][0]["port"] = "443"; },
       refusal("inbounds[0].port")},
      {"a forwarding inbound", [](json& c) { c["inbounds"][0]["protocol"] = "dokodemo-door"; },
       refusal("inbounds[0].protocol")},
      {"sniffing on our inbound",
       [](json& c) {
         c["inbounds"][0]["sniffing"] = {{"enabled", true}};
       },
       refusal("inbounds[0].sniffing")},
      {"our inbound in a second spelling",
       [](json& c) {
         // The engine reads keys regardless of case, so "Inbounds" beside "inbounds" would be a
         // second inbound list; the service refuses it as given twice.
         c["Inbounds"] = {{{"listen", "0.0.0.0"}, {"port", 1081}, {"protocol", "http"}}};
       },
       R"(\"inbounds\" is not accepted: given twice)"},
      {"TLS key files read by root",
       [](json& c) {
         c["outbounds"][0]["streamSettings"] = {
             {"network", "raw"},
             {"security", "tls"},
             {"tlsSettings",
              {{"serverName", "proxied.test"},
               {"certificates",
                {{{"certificateFile", "/etc/ssl/certs/ssl-cert-snakeoil.pem"},
                  {"keyFile", "/etc/ssl/private/ssl-cert-snakeoil.key"}}}}}}};
       },
       refusal("outbounds[0].streamSettings.tlsSettings.certificates")},
      {"a socket mark that passes policy routing",
       [](json& c) {
         c["outbounds"][0]["streamSettings"]["sockopt"] = {{"mark", 255}};
       },
       refusal("outbounds[0].streamSettings.sockopt")},
      {"an interface, spelled otherwise",
       [](json& c) {
         c["outbounds"][0]["streamSettings"]["SockOpt"] = {{"interface", "lo"}};
       },
       refusal("outbounds[0].streamSettings.SockOpt")},
      {"socket options inside a transport",
       [](json& c) {
         c["outbounds"][0]["streamSettings"]["wsSettings"] = {{"path", "/"}, {"sockopt", {{"mark", 1}}}};
       },
       refusal("outbounds[0].streamSettings.wsSettings.sockopt")},
      {"a transport over a file",
       [](json& c) { c["outbounds"][0]["streamSettings"]["network"] = "domainsocket"; },
       refusal("outbounds[0].streamSettings.network")},
      {"an outbound of another protocol",
       [](json& c) {
         // Pushed after the VLESS and direct outbounds, so it is outbounds[2].
         c["outbounds"].push_back(
             {{"protocol", "socks"}, {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", 1}}}}}}});
       },
       refusal("outbounds[2].protocol")},
      {"a source address", [](json& c) { c["outbounds"][0]["sendThrough"] = "127.0.0.2"; },
       refusal("outbounds[0].sendThrough")},
      {"a chained outbound",
       [](json& c) {
         c["outbounds"][0]["proxySettings"] = {{"tag", "direct"}};
       },
       refusal("outbounds[0].proxySettings")},
      {"a freedom outbound that redirects",
       [](json& c) { c["outbounds"][1]["settings"]["redirect"] = "127.0.0.1:22"; },
       refusal("outbounds[1].settings.redirect")},
      {"a log file written by root", [](json& c) { c["log"]["access"] = "/etc/cron.d/x"; },
       refusal("log.access")},
      {"a rule's list read from a file",
       [](json& c) { c["routing"]["rules"][0]["domain"] = {"ext:../../../etc/shadow:x"}; },
       refusal("routing.rules[0].domain[0]")},
      {"a rule's script", [](json& c) { c["routing"]["rules"][0]["attrs"] = "attrs[':method'] == 'GET'"; },
       refusal("routing.rules[0].attrs")},
      {"a DNS server's list read from a file",
       [](json& c) {
         c["dns"]["servers"] = {{{"address", "127.0.0.1"}, {"domains", {"ext:geo.dat:x"}}}};
       },
       refusal("dns.servers[0].domains[0]")},
      {"the engine's own API",
       [](json& c) {
         c["api"] = {{"tag", "api"}, {"services", {"HandlerService"}}};
       },
       refusal("api")},
      {"statistics", [](json& c) { c["stats"] = json::object(); }, refusal("stats")},
      {"policy",
       [](json& c) {
         c["policy"] = {{"system", {{"statsInboundUplink", true}}}};
       },
       refusal("policy")},
      {"a reverse proxy",
       [](json& c) {
         c["reverse"] = {{"bridges", json::array()}};
       },
       refusal("reverse")},
      {"global transport",
       [](json& c) {
         c["transport"] = {{"tcpSettings", json::object()}};
       },
       refusal("transport")},
      {"an unknown section", [](json& c) { c["observatory"] = json::object(); }, refusal("observatory")},
      {"a privileged port", [](json& c) { c["inbounds"][0]["port"] = "80"; },
       "failed to load config: engine configuration: port 80 is not accepted: only 1024-65535", 80},
  };
  for (const auto& c : cases) {
    json config = clientConfig();
    // Each case edits a fresh copy, so exactly one key differs from a configuration that otherwise
    // runs.
    c.edit(config);
    auto reports = connect(config.dump(), true, c.port);
    ASSERT_TRUE(reports->ended(20s)) << c.name << svc_->err();
    std::vector<std::string> states;
    for (const auto& m : reports->all()) states.push_back(m.state());
    // A refused configuration gives exactly one "off" and never "on".
    EXPECT_EQ(states, std::vector<std::string>{"off"}) << c.name;
    EXPECT_TRUE(eventually([&] { return contains(svc_->err(), c.logged); }, 5s)) << c.name << svc_->err();
  }
  // No engine ran any of them.
  EXPECT_FALSE(contains(svc_->err(), "Proxy engine V2Ray 4.34.0 started")) << svc_->err();
  EXPECT_FALSE(contains(vless_->out(), "accepted")) << vless_->out();
}

TEST_F(EngineProcess, RunsWhatOurClientBuildsWithTheServicesOwnInbound) {
  // A server as the demo backend describes it, adapted by our client for
  // "Proxy" (DNS servers, exclusions, proxy-only routing all present).
  auto server = model::parseEngineConfig(sformat(R"({"log": {"loglevel": "warning"},
      "routing": {"domainStrategy": "AsIs", "rules": []},
      "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks",
                    "settings": {"auth": "noauth", "udp": true}}],
      "outbounds": [{"protocol": "vless", "tag": "proxy",
                     "settings": {"vnext": [{"address": "127.0.0.1", "port": %d,
                                             "users": [{"id": "%s", "encryption": "none"}]}]},
                     "streamSettings": {"network": "tcp", "security": "none"}},
                    {"protocol": "freedom", "tag": "direct"}]})",
                                                 vlessPort_, kUser));
  ASSERT_TRUE(server) << server.error().message();
  // The adapted result is dumped and run as is, so anything it emits that the service refuses
  // fails this test.
  auto adapted = vpnmanager::AdaptEngineConfig(*server, {"https://127.0.0.1/dns-query", "127.0.0.1"},
                                               socksPort_, "127.0.0.1", false, {"proxied.test"},
                                               {"198.51.100.0/24"}, {"2001:db8::/32"});
  ASSERT_TRUE(adapted) << adapted.error().message();
  // Keys in the engine's other spellings, and no inbound at all.
  json spelled = clientConfig();
  // With no inbound in the configuration, the fetch below only succeeds if the service supplies
  // one on the requested port.
  spelled.erase("inbounds");
  spelled["Outbounds"] = spelled["outbounds"];
  spelled.erase("outbounds");
  spelled["ROUTING"] = spelled["routing"];
  spelled.erase("routing");

  for (const auto& [name, config] : std::vector<std::pair<std::string, std::string>>{
           {"adapted by our client", adapted->Dump()}, {"other spellings", spelled.dump()}}) {
    auto reports = connect(config, true);
    auto first = reports->at(0, 20s);
    ASSERT_TRUE(first) << name << svc_->err();
    EXPECT_EQ(first->state(), "on") << name;
    auto body = fetch("127.0.0.1");
    ASSERT_TRUE(body) << name << ": " << body.error().message() << svc_->err();
    EXPECT_EQ(*body, "127.0.0.1") << name;
    EXPECT_TRUE(reports->cancel(10s)) << name;
    // The SOCKS port must close before the next case asks for the same port.
    EXPECT_TRUE(eventually([&] { return !portAccepts(socksPort_); }, 10s)) << name;
  }
}

// The engine keeps none of the service's privilege: another account, no
// capabilities, no way to regain any, none of the service's descriptors,
// and a folder of its own that goes with it.
TEST_F(EngineProcess, TheEngineRunsUnprivilegedInAFolderOfItsOwn) {
  // Only a root service can switch to another account, so the checks below mean nothing otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = ::getpwnam("velmora-engine");
  if (!pw) pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);

  auto reports = connect(clientConfig().dump(), true);
  auto first = reports->at(0, 20s);
  ASSERT_TRUE(first && first->state() == "on") << svc_->err();
  const int pid = enginePid();
  ASSERT_TRUE(alive(pid)) << svc_->err();
  ASSERT_TRUE(fetch("proxied.test")) << svc_->err();

  EXPECT_NE(pw->pw_uid, 0U);
  // The four Uid values are real, effective, saved and filesystem; all must be the unprivileged
  // account's.
  EXPECT_EQ(statusField(pid, "Uid"), sformat("%s\t%s\t%s\t%s", uid, uid, uid, uid));
  EXPECT_EQ(statusField(pid, "Gid"), sformat("%s\t%s\t%s\t%s", gid, gid, gid, gid));
  EXPECT_EQ(statusField(pid, "Groups"), "");
  for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    // Sixteen hex zeros is an empty capability mask.
    EXPECT_EQ(statusField(pid, caps), "0000000000000000") << caps;
  }
  EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
  // Beyond its standard streams it holds only what it opened itself: no
  // socket, pipe or file that the service holds too.
  const auto service = objectsHeld(std::stoi(statusField(pid, "PPid")), 0);
  for (const auto& held : objectsHeld(pid, 3)) EXPECT_EQ(service.count(held), 0U) << held;

  // Its working folder: new, empty, its own, under the service's temporary folder.
  const auto cwd = std::filesystem::read_symlink(sformat("/proc/%d/cwd", pid));
  // The service runs with TMPDIR at dir_/tmp, so the engine's folder must lie below it.
  EXPECT_TRUE(cwd.string().starts_with(dir_ + "/tmp/")) << cwd;
  struct stat st {};
  ASSERT_EQ(::stat(cwd.c_str(), &st), 0) << cwd;
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << cwd;

  EXPECT_TRUE(reports->cancel(10s));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s));
  // The folder's parent is removed after the engine ends, so nothing of the engine's is left under
  // the service's temporary folder.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(cwd.parent_path()); }, 5s)) << cwd;
}

}  // namespace
}  // namespace velmora::testing
