#pragma once
// The world of a client process test or benchmark: the loopback backend
// (velmora-backend), the service host with scripted workers
// (velmora-scripted-service) started through the deployment's launcher, the
// client's folders, deployment settings and environment, all inside a
// network namespace the process makes for itself at start (root): the
// client's fixed ports, its show-signal socket and every connection stay
// private, and nothing reaches the machine's network. The desktop's proxy
// settings go to a stand-in gsettings that only logs.
#include <fcntl.h>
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

using json = nlohmann::json;
using namespace std::chrono_literals;

// Before any thread exists, so every thread and child shares the namespace.
inline const bool kPrivateNetwork = [] {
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

inline constexpr int kServicePort = 31415;
inline constexpr int kBackendPort = 8443;
inline constexpr int kDnsPort = 5353;

inline json serverJson(const std::string& name, const std::string& endpoint, bool vless) {
  json s = {{"endpoint", endpoint},
            {"flag", "🇳🇱"},
            {"name", name},
            {"dns1", "10.8.0.1"},
            {"ipv4", "10.8.0.2/32"},
            {"client_config", "[Interface]\n"},
            {"ipc_commands", "replace_peers=true\n"},
            {"awg", true}};
  if (vless) {
    s["vless"] =
        json::parse(R"({"log": {"loglevel": "warning"}, "routing": {"domainStrategy": "AsIs", "rules": []},
      "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks", "settings": {"udp": true}}],
      "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "vless.test",
        "port": 443, "users": [{"id": "00000000-0000-0000-0000-000000000000", "encryption": "none",
        "flow": "xtls-rprx-vision", "level": 0}]}]}}], "dns": {"servers": [], "queryStrategy": ""}})");
  }
  return s;
}

inline json serversDoc() {
  return {{"servers", json::array({serverJson("Amsterdam", "vpn1.test:51820", true),
                                   serverJson("Berlin", "vpn2.test:51820", true)})},
          {"subscription_id", 42}};
}

// Starts Xvfb on a free display; the display number, or -1.
inline int startXvfb(pid_t& pid) {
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

class ClientWorld {
public:
  // Everything but the client: folders, scripts, settings, the backend.
  ClientWorld() {
    dir_ = tempDir("velmora-client-it");
    for (const char* d : {"/cfg", "/home", "/tmp", "/run", "/bin", "/ca"})
      std::filesystem::create_directories(dir_ + d);
    ::chmod((dir_ + "/run").c_str(), 0700);
    // The desktop's proxy settings: a stand-in that logs each write.
    writeScript("/bin/gsettings", "echo \"$@\" >> '" + dir_ + "/gsettings.log'\n");
    // The client starts the service through this launcher, as a plain child.
    writeScript("/bin/launch-service", "echo $$ > '" + dir_ + "/service.pid'\necho \"$@\" >> '" + dir_ +
                                           "/launches.log'\nexec '" + VELMORA_SCRIPTED_SERVICE_BIN +
                                           "' \"$@\"\n");
    script({{"awg", {{"on_after_ms", 200}}},
            {"engine", {{"on_after_ms", 200}}},
            {"log", dir_ + "/service.log"}});
    fixture_ = {{"registration_hash_key", "VelmoraRegKey2024"},
                {"pin_delay_ms", 1500},
                {"customer", {{"id", 7}, {"first_name", "Alice"}}},
                {"servers", serversDoc()},
                {"dns", {{"vpn1.test", "127.0.0.1"}, {"vpn2.test", "127.0.0.2"}}},
                {"devices", json::array({{{"token", "tok-linked"}, {"linked", true}}})},
                // Backend selection asks for this record first: found, it takes no time.
                {"txt", {{"discovery.test", sformat("127.0.0.1:%d", kBackendPort)}}},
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
                   {"ServiceLauncher", dir_ + "/bin/launch-service"},
                   {"ServiceTokenFolder", dir_ + "/svc"}};
    std::ofstream(dir_ + "/deploy.json") << deploy.dump();
    env_ = {
        {"VELMORA_DEPLOY", dir_ + "/deploy.json"},
        {"VELMORA_SCRIPT", dir_ + "/script.json"},
        {"XDG_CONFIG_HOME", dir_ + "/cfg"},
        {"XDG_RUNTIME_DIR", dir_ + "/run"},
        {"HOME", dir_ + "/home"},
        {"TMPDIR", dir_ + "/tmp"},
        {"PATH", dir_ + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/run/no-bus"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"VELMORA_LOG_LEVEL", "debug"}};
    backend_ =
        &run(VELMORA_BACKEND_BIN,
             {"--listen", sformat("127.0.0.1:%d", kBackendPort), "--dns", sformat("127.0.0.1:%d", kDnsPort),
              "--fixture", dir_ + "/fixture.json", "--ca-dir", dir_ + "/ca", "--log", dir_ + "/backend.log"});
    ok_ = eventually([&] { return portAccepts(kBackendPort); });
  }
  bool ok() const { return ok_; }

  ~ClientWorld() {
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
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void writeScript(const std::string& rel, const std::string& body) {
    std::ofstream(dir_ + rel) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(dir_ + rel, std::filesystem::perms::owner_all);
  }
  void script(const json& j) { std::ofstream(dir_ + "/script.json") << j.dump(); }
  void writeFixture() {
    std::ofstream(dir_ + "/fixture.tmp") << fixture_.dump();
    std::filesystem::rename(dir_ + "/fixture.tmp", dir_ + "/fixture.json");
  }

  Proc& run(const std::string& exe, const std::vector<std::string>& args) {
    procs_.push_back(std::make_unique<Proc>(exe, args, env_, dir_));
    return *procs_.back();
  }
  Proc& client() { return run(VELMORA_BIN, {}); }
  // The service as the user started it earlier (through the same launcher).
  bool startService() {
    run(dir_ + "/bin/launch-service", {VELMORA_BIN, "--server"});
    return eventually([&] { return portAccepts(kServicePort); });
  }
  pid_t servicePid() const {
    std::string text = slurp(dir_ + "/service.pid");
    return text.empty() ? -1 : std::stoi(text);
  }
  // A window on a real X server instead of offscreen.
  bool useXvfb() {
    int display = startXvfb(xvfb_);
    if (display < 0) return false;
    env_["DISPLAY"] = sformat(":%d", display);
    env_.erase("QT_QPA_PLATFORM");
    return true;
  }
  int xdotool(const std::string& args) {
    std::string cmd = "DISPLAY=" + env_["DISPLAY"] + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  // Saves the X screen as `name`.png in the test's folder (kept when
  // VELMORA_SCREENSHOT_DIR names a folder to copy it to).
  void screenshot(const std::string& name) {
    std::string file = dir_ + "/" + name + ".png";
    std::string cmd = "DISPLAY=" + env_["DISPLAY"] + " '" + VELMORA_SCREENSHOT_BIN + "' --grab-screen '" +
                      file + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (const char* keep = std::getenv("VELMORA_SCREENSHOT_DIR"); keep && *keep) {
      std::filesystem::copy_file(file, std::filesystem::path(keep) / (name + ".png"),
                                 std::filesystem::copy_options::overwrite_existing);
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
  bool storeSettings(const json& doc) {
    std::string file = dir_ + "/cfg/velmora/settings.dat";
    std::filesystem::create_directories(dir_ + "/cfg/velmora");
    std::ofstream(dir_ + "/doc.json") << doc.dump();
    std::string cmd = "VELMORA_DEPLOY='" + dir_ + "/deploy.json' '" + VELMORA_DEV_BIN +
                      "' settings-encrypt '" + file + "' < '" + dir_ + "/doc.json'";
    return std::system(cmd.c_str()) == 0;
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

  const std::string& dir() const { return dir_; }
  json fixture_;

private:
  bool ok_ = false;
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Proc>> procs_;
  Proc* backend_ = nullptr;
  pid_t xvfb_ = -1;
};

}  // namespace velmora::testing
