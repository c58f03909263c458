// The real `velmora` client process against the loopback backend
// (velmora-backend) and the service host with scripted workers
// (velmora-scripted-service), all inside a network namespace this test
// process makes for itself: the client's fixed ports, the show-signal socket
// and every connection stay private to the test, and nothing reaches the
// machine's network. The desktop's proxy settings go to a stand-in gsettings
// that only logs. Where the user acts, the window runs under Xvfb and is
// driven with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "integration/proc.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Before any thread exists, so every thread and child shares the namespace.
const bool kPrivateNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}();

constexpr int kServicePort = 31415;
constexpr int kBackendPort = 8443;
constexpr int kDnsPort = 5353;

json serverJson(const std::string& name, const std::string& endpoint, bool vless) {
  json s = {{"endpoint", endpoint},        {"flag", "🇳🇱"},      {"name", name},
            {"dns1", "10.8.0.1"},          {"ipv4", "10.8.0.2/32"}, {"client_config", "[Interface]\n"},
            {"ipc_commands", "replace_peers=true\n"}, {"awg", true}};
  if (vless) {
    s["vless"] = json::parse(R"({"log": {"loglevel": "warning"}, "routing": {"domainStrategy": "AsIs", "rules": []},
      "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks", "settings": {"udp": true}}],
      "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "vless.test",
        "port": 443, "users": [{"id": "00000000-0000-0000-0000-000000000000", "encryption": "none",
        "flow": "xtls-rprx-vision", "level": 0}]}]}}], "dns": {"servers": [], "queryStrategy": ""}})");
  }
  return s;
}

json serversDoc() {
  return {{"servers", json::array({serverJson("Amsterdam", "vpn1.test:51820", true),
                                   serverJson("Berlin", "vpn2.test:51820", true)})},
          {"subscription_id", 42}};
}

// Starts Xvfb on a free display; the display number, or -1.
int startXvfb(pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int dev = ::open("/dev/null", O_RDWR);
    ::dup2(dev, 1);
    ::dup2(dev, 2);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x900x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') out += c;
  ::close(fds[0]);
  return out.empty() ? -1 : std::stoi(out);
}

class ClientProcess : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kPrivateNetwork) GTEST_SKIP() << "needs root for a network namespace of its own";
    dir_ = tempDir("velmora-client-it");
    for (const char* d : {"/cfg", "/home", "/tmp", "/run", "/bin", "/ca"}) fs::create_directories(dir_ + d);
    ::chmod((dir_ + "/run").c_str(), 0700);
    // The desktop's proxy settings: a stand-in that logs each write.
    writeScript("/bin/gsettings", "echo \"$@\" >> '" + dir_ + "/gsettings.log'\n");
    // The client starts the service through this launcher, as a plain child.
    writeScript("/bin/launch-service",
                "echo $$ > '" + dir_ + "/service.pid'\necho \"$@\" >> '" + dir_ + "/launches.log'\nexec '" + VELMORA_SCRIPTED_SERVICE_BIN + "' \"$@\"\n");
    script({{"awg", {{"on_after_ms", 200}}}, {"engine", {{"on_after_ms", 200}}}, {"log", dir_ + "/service.log"}});
    fixture_ = {{"registration_hash_key", "VelmoraRegKey2024"},
                {"pin_delay_ms", 1500},
                {"customer", {{"id", 7}, {"first_name", "Alice"}}},
                {"servers", serversDoc()},
                {"dns", {{"vpn1.test", "127.0.0.1"}, {"vpn2.test", "127.0.0.2"}}},
                {"devices", json::array({{{"token", "tok-linked"}, {"linked", true}}})},
                {"update", {{"version", 2.802}, {"url", "https://download.test/"}}}};
    writeFixture();
    json deploy = {{"ServicePort", kServicePort},
                   {"BackendHosts", {sformat("127.0.0.1:%d", kBackendPort)}},
                   {"BackendDiscoveryDomain", "discovery.test"},
                   {"MeshBackendHost", "mesh.test"},
                   {"MeshDnsServers", {"[::1]:5354"}},
                   {"PublicResolvers", {sformat("127.0.0.1:%d", kDnsPort)}},
                   {"DotEndpoints", json::array()},
                   {"BackendProxyHosts", json::object()},
                   {"AddressEchoHost", "127.0.0.1"},
                   {"MeshPeerHosts", {"127.0.0.1"}},
                   {"ExtraRootCAFile", dir_ + "/ca/ca.pem"},
                   {"SignInBotUrl", "http://127.0.0.1/bot"},
                   {"DomainCollectionHelpUrl", "http://127.0.0.1/help"},
                   {"ServiceLauncher", dir_ + "/bin/launch-service"}};
    std::ofstream(dir_ + "/deploy.json") << deploy.dump();
    env_ = {{"VELMORA_DEPLOY", dir_ + "/deploy.json"},
            {"VELMORA_SCRIPT", dir_ + "/script.json"},
            {"XDG_CONFIG_HOME", dir_ + "/cfg"},
            {"XDG_RUNTIME_DIR", dir_ + "/run"},
            {"HOME", dir_ + "/home"},
            {"TMPDIR", dir_ + "/tmp"},
            {"PATH", dir_ + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/run/no-bus"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"VELMORA_LOG_LEVEL", "debug"}};
    backend_ = &run(VELMORA_BACKEND_BIN,
                    {"--listen", sformat("127.0.0.1:%d", kBackendPort), "--dns", sformat("127.0.0.1:%d", kDnsPort),
                     "--fixture", dir_ + "/fixture.json", "--ca-dir", dir_ + "/ca", "--log", dir_ + "/backend.log"});
    ASSERT_TRUE(eventually([&] { return portAccepts(kBackendPort); })) << backend_->err();
  }

  void TearDown() override {
    procs_.clear();  // clients first, then the backend
    if (auto pid = servicePid(); pid > 0) {
      ::kill(pid, SIGTERM);
      eventually([&] { return ::kill(pid, 0) != 0; }, 5s);
      ::kill(pid, SIGKILL);
    }
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void writeScript(const std::string& rel, const std::string& body) {
    std::ofstream(dir_ + rel) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ + rel, fs::perms::owner_all);
  }
  void script(const json& j) { std::ofstream(dir_ + "/script.json") << j.dump(); }
  void writeFixture() {
    std::ofstream(dir_ + "/fixture.tmp") << fixture_.dump();
    fs::rename(dir_ + "/fixture.tmp", dir_ + "/fixture.json");
  }

  Proc& run(const std::string& exe, const std::vector<std::string>& args) {
    procs_.push_back(std::make_unique<Proc>(exe, args, env_, dir_));
    return *procs_.back();
  }
  Proc& client() { return run(VELMORA_BIN, {}); }
  // The service as the user started it earlier (through the same launcher).
  void startService() {
    run(dir_ + "/bin/launch-service", {VELMORA_BIN, "--server"});
    ASSERT_TRUE(eventually([&] { return portAccepts(kServicePort); }));
  }
  pid_t servicePid() const {
    std::string text = slurp(dir_ + "/service.pid");
    return text.empty() ? -1 : std::stoi(text);
  }
  // A window on a real X server instead of offscreen.
  void useXvfb() {
    int display = startXvfb(xvfb_);
    ASSERT_GE(display, 0) << "Xvfb did not start";
    env_["DISPLAY"] = sformat(":%d", display);
    env_.erase("QT_QPA_PLATFORM");
  }
  int xdotool(const std::string& args) {
    std::string cmd = "DISPLAY=" + env_["DISPLAY"] + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  // Saves the X screen as `name`.png in the test's folder (kept when
  // VELMORA_SCREENSHOT_DIR names a folder to copy it to).
  void screenshot(const std::string& name) {
    std::string file = dir_ + "/" + name + ".png";
    std::string cmd = "DISPLAY=" + env_["DISPLAY"] + " '" + VELMORA_SCREENSHOT_BIN + "' --grab-screen '" + file +
                      "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    if (const char* keep = std::getenv("VELMORA_SCREENSHOT_DIR"); keep && *keep) {
      fs::copy_file(file, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
    }
  }

  // The states the controller loop received, in order.
  static std::vector<std::string> states(const Proc& p) {
    std::vector<std::string> out;
    std::istringstream in(p.err());
    std::regex re("Recieved (\\w+) state");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, re)) out.push_back(m[1]);
    }
    return out;
  }
  static bool saw(const Proc& p, const std::string& state) {
    auto s = states(p);
    return std::find(s.begin(), s.end(), state) != s.end();
  }
  int backendCount(const std::string& methodPath) const {
    std::istringstream in(slurp(dir_ + "/backend.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(methodPath + " ", 0) == 0;
    return n;
  }
  // The decrypted settings file.
  json settingsDoc() {
    std::string file = dir_ + "/cfg/velmora/settings.dat";
    Proc& p = run(VELMORA_DEV_BIN, {"settings-decrypt", file});
    if (p.wait() != 0) return json::object();
    return json::parse(p.out(), nullptr, false);
  }
  void storeSettings(const json& doc) {
    std::string file = dir_ + "/cfg/velmora/settings.dat";
    fs::create_directories(dir_ + "/cfg/velmora");
    std::ofstream(dir_ + "/doc.json") << doc.dump();
    std::string cmd = "VELMORA_DEPLOY='" + dir_ + "/deploy.json' '" + VELMORA_DEV_BIN + "' settings-encrypt '" +
                      file + "' < '" + dir_ + "/doc.json'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The desktop's proxy mode after the last write ("" before any).
  std::string proxyMode() const {
    std::istringstream in(slurp(dir_ + "/gsettings.log"));
    std::string mode;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("set org.gnome.system.proxy mode ", 0) == 0) mode = line.substr(32);
    }
    return mode;
  }

  std::string dir_;
  json fixture_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Proc>> procs_;
  Proc* backend_ = nullptr;
  pid_t xvfb_ = -1;
};

TEST_F(ClientProcess, FreshInstallationSignsInAndGoesOnline) {
  startService();
  Proc& c = client();
  ASSERT_TRUE(eventually([&] { return saw(c, "reloadServers"); }, 30s)) << c.err();
  EXPECT_EQ(states(c), (std::vector<std::string>{"init", "noreg", "loadingServers", "online", "reloadServers"}));
  EXPECT_EQ(backendCount("PUT /api/register_new_device/"), 1);
  ASSERT_TRUE(eventually([&] { return backendCount("GET /api/v6/get_device_awg/") == 1; }));
  auto doc = settingsDoc();
  EXPECT_FALSE(doc.value("token", "").empty());
  EXPECT_EQ(doc.value("first_name", ""), "Alice");
  EXPECT_NE(doc.value("servers_json", "").find("Berlin"), std::string::npos);

  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

TEST_F(ClientProcess, StoredTokenAsksOnceAndASecondStartShowsTheFirstWindow) {
  storeSettings({{"token", "tok-linked"}, {"first_name", "Bob"}, {"port", 1080}});
  startService();
  Proc& c = client();
  ASSERT_TRUE(eventually([&] { return saw(c, "online"); }, 30s)) << c.err();
  EXPECT_EQ(backendCount("GET /api/get_device_info/"), 1);
  EXPECT_EQ(backendCount("PUT /api/register_new_device/"), 0);

  Proc& second = client();
  EXPECT_EQ(second.wait(), std::optional<int>(1));
  EXPECT_TRUE(eventually([&] { return c.err().find("showing the main window") != std::string::npos; }));
  EXPECT_TRUE(c.running());
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

TEST_F(ClientProcess, TheClientStartsTheServiceThroughItsLauncher) {
  storeSettings({{"token", "tok-linked"}, {"first_name", "Bob"}, {"servers_json", serversDoc().dump()}});
  Proc& c = client();
  ASSERT_TRUE(eventually([&] { return servicePid() > 0 && portAccepts(kServicePort); }, 20s)) << c.err();
  ASSERT_TRUE(eventually([&] { return saw(c, "online"); }, 30s)) << c.err();
  // Started once, with the client's path and the server flag.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(slurp(dir_ + "/launches.log"), std::string(VELMORA_BIN) + " --server\n");
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
}

TEST_F(ClientProcess, ProxyThroughTheWindowThenAnInterruptLeavesNoSystemProxy) {
  if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
    GTEST_SKIP() << "Xvfb and xdotool are needed";
  }
  useXvfb();
  storeSettings({{"token", "tok-linked"},
                 {"first_name", "Bob"},
                 {"servers_json", serversDoc().dump()},
                 {"vpn_protocol_selected", 2}});
  startService();
  Proc& c = client();
  ASSERT_TRUE(eventually([&] { return saw(c, "online"); }, 30s)) << c.err();
  ASSERT_TRUE(eventually([&] { return xdotool("search --name '^Velmora$'") == 0; }));
  std::this_thread::sleep_for(500ms);
  screenshot("online");
  // The server list has the keyboard focus: the first row, then Enter.
  ASSERT_EQ(xdotool("search --name '^Velmora$' windowfocus --sync"), 0);
  xdotool("key Down");
  xdotool("key Return");
  ASSERT_TRUE(eventually([&] { return proxyMode() == "'manual'"; })) << c.err() << slurp(dir_ + "/gsettings.log");
  EXPECT_NE(slurp(dir_ + "/service.log").find("tun=false"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  screenshot("connected");

  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), std::optional<int>(0));
  EXPECT_EQ(proxyMode(), "'none'");
}

}  // namespace
}  // namespace velmora::testing
