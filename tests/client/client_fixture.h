/*
 * Builds a whole client controller for tests to drive. BackendScope serves a fixture over loopback
 * HTTPS and DNS servers and records their ports in a deployment config. ClientHarness builds the
 * core from that config, a fake platform, Script's workers and a RecordingView. Tests then read
 * the view's log, the backend's requests and the workers' start log. A BackendScope must be built
 * before any ClientHarness that uses it, and start() must run before anything touches core. Each
 * of the two removes its own temp directory when destroyed.
 */
#pragma once
// The client's controller in one test process: the loopback backend over
// HTTPS (and its DNS server), the real local service with scripted workers,
// a UI thread of its own and a window that records what it was asked to
// show. Waits are shortened through Timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "backend/https_server.h"
#include "backend/pki.h"
#include "base/format.h"
#include "client/core.h"
#include "deploy/deploy_config.h"
#include "gui/view.h"
#include "i18nutil/i18n.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_system_proxy.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/local_service_fixture.h"

namespace velmora::clienttest {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr auto kWait = 15s;  // upper bound for anything that must happen
inline constexpr const char* kSettingsPassphrase = "velmora-test-passphrase-0123456789abcdefgh";

// English texts for T().
inline const bool kEnglish = [] {
  // Runs once during static initialisation and installs the English localizer only if it loaded;
  // the bool records whether it did.
  auto l = i18nutil::LoadLocalizer(VELMORA_RESOURCES_DIR, "en");
  if (l) i18nutil::SetLocalizer(*l);
  return l.has_value();
}();

// Polls `pred` every 10 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kWait) {
  // The deadline is fixed on entry, and pred is checked before each 10 ms sleep.
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (pred()) return true;
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts, and a zero limit still evaluates pred once.
  return pred();
}

// A UI thread: posted work runs there, in order.
class FakeUi {
public:
  // The thread starts in the init list, so thread_ must stay the last member: mu_, cv_, queue_ and
  // stop_ have to exist before run() touches them.
  FakeUi() : thread_([this] { run(); }) {}
  // stop_ is set under the lock so run() cannot miss the wake-up. Work still queued is run before
  // the join returns, because run() exits only on an empty queue.
  ~FakeUi() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The returned function captures this, so it must not be called after the FakeUi is destroyed.
  gui::PostFn poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }

private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while fn runs, so posted work can post again without deadlocking on
      // mu_.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// The window as a log of what it was asked to do.
class RecordingView : public gui::MainView {
public:
  void InitState() override { add("InitState"); }
  void LoadingServers(const std::string& name) override { add("LoadingServers " + name); }
  void NoRegState() override { add("NoRegState"); }
  void NoRegPinState() override { add("NoRegPinState"); }
  void OnlineState() override { add("OnlineState"); }
  void StopState() override { add("StopState"); }
  void SetTitle(const std::string& t) override { add("Title " + t); }
  void SetAccountName(const std::string& t) override { add("Account " + t); }
  void SetRefreshEnabled(bool e) override { add(e ? "Refresh on" : "Refresh off"); }
  void SetProxySettingsVisible(bool v) override { add(v ? "ProxySettings shown" : "ProxySettings hidden"); }
  void SetSelectedProtocol(const std::string& n) override { add("Protocol " + n); }
  void RefreshServerList() override { add("RefreshServerList"); }
  void SelectServer(int id) override { add(sformat("Select %d", id)); }
  void UnselectServer(int id) override { add(sformat("Unselect %d", id)); }
  void UnselectAllServers() override { add("UnselectAll"); }
  void ShowUpdate(const std::string& url) override { add("ShowUpdate " + url); }
  void ShowWindow() override { add("ShowWindow"); }
  // names must follow ConnectionPhase's declaration order, because the enum value indexes the
  // array directly.
  void ApplyConnectionPhase(gui::ConnectionPhase p) override {
    static const char* names[] = {"Connecting", "Connected", "Disconnecting", "Disconnected"};
    add(std::string("Phase ") + names[static_cast<int>(p)]);
  }
  // Not recorded, so tests cannot wait on collector updates.
  void UpdateCollectorStatus() override {}
  void AddRecordedDomain(const std::string& d) override { add("Recorded " + d); }
  void RefreshCollections() override { add("RefreshCollections"); }

  // Returns a copy taken under the lock, so has(), count() and with() scan a snapshot while other
  // threads keep adding entries.
  std::vector<std::string> log() const {
    std::lock_guard lk(mu_);
    return log_;
  }
  bool has(const std::string& entry) const {
    auto l = log();
    return std::find(l.begin(), l.end(), entry) != l.end();
  }
  int count(const std::string& entry) const {
    auto l = log();
    return static_cast<int>(std::count(l.begin(), l.end(), entry));
  }
  // Because has() searches the whole log, this returns at once if the entry was recorded at any
  // time since the last clear(), not only after this call.
  bool waitFor(const std::string& entry, std::chrono::milliseconds limit = kWait) const {
    return eventually([&] { return has(entry); }, limit);
  }
  // The entries starting with `prefix`, in order.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : log()) {
      // rfind starting at position 0 can match only at the start, making this a prefix test.
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

private:
  void add(std::string e) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// A server record of the backend's list.
inline json serverJson(const std::string& name, const std::string& endpoint, bool vless) {
  // Every record shares the same DNS address, tunnel address and awg flag; only a vless record
  // carries a proxy engine configuration.
  json s = {{"endpoint", endpoint},
            {"flag", "NL"},
            {"name", name},
            {"dns1", "10.8.0.1"},
            {"ipv4", "10.8.0.2/32"},
            {"client_config", "[Interface]\nPrivateKey = test\n"},
            {"ipc_commands", "replace_peers=true\n"},
            {"awg", true}};
  if (vless) {
    s["vless"] = json::parse(R"({
      "log": {"loglevel": "warning"},
      "routing": {"domainStrategy": "AsIs", "rules": []},
      "inbounds": [{"listen": "127.0.0.1", "port": "1080", "protocol": "socks", "settings": {"udp": true}}],
      "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "vless.test",
        "port": 443, "users": [{"id": "00000000-0000-0000-0000-000000000000", "encryption": "none",
        "flow": "xtls-rprx-vision", "level": 0}]}]}}],
      "dns": {"servers": [], "queryStrategy": ""}})");
  }
  return s;
}

// The backend, its DNS server and loopback-only deployment settings for one test.
class BackendScope {
public:
  explicit BackendScope(json fixture) : ca_(backendkit::CertificateAuthority::generate("Client Test CA")) {
    static std::atomic<int> n{0};
    // The process id plus a per-process counter gives each scope its own directory, across
    // parallel test processes and within one.
    dir_ = std::filesystem::temp_directory_path() / sformat("velmora-client-%d-%d", ::getpid(), n++);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ca.pem") << ca_.certPem();
    // The backend reads fixture.json from dir_. setFixture writes that file only after the servers
    // exist, because the discovery record needs the HTTPS port.
    backend_ = std::make_unique<backendkit::LoopbackBackend>(
        backendkit::LoopbackBackend::Options{(dir_ / "fixture.json").string(), std::nullopt, ""});
    // Port 0 lets each server take a free port. Both handlers capture this and forward to
    // backend_.
    https_ = std::make_unique<backendkit::HttpsServer>(
        "127.0.0.1", 0, ca_.issue({"127.0.0.1"}),
        [this](const backendkit::HttpRequest& r) { return backend_->handle(r); });
    dns_ = std::make_unique<backendkit::DnsServer>(
        "127.0.0.1", 0, [this](const backendkit::DnsQuestion& q) { return backend_->dns(q); });
    setFixture(std::move(fixture));

    // Points the backend hosts, public resolver and extra root CA at this scope and empties the
    // mesh DNS, DoT and backend proxy lists.
    deploy::DeploymentConfig& cfg = cfg_;
    cfg.BackendHosts = {sformat("127.0.0.1:%d", https_->port())};
    cfg.BackendDiscoveryDomain = "discovery.test";
    cfg.MeshBackendHost = "mesh.test";
    cfg.MeshDnsServers.clear();
    cfg.PublicResolvers = {sformat("127.0.0.1:%d", dns_->port())};
    cfg.DotEndpoints.clear();
    cfg.BackendProxyHosts.clear();
    cfg.ExtraRootCAFile = (dir_ / "ca.pem").string();
    cfg.AddressEchoHost = "127.0.0.1";
  }
  // The servers are stopped before the directory goes. The error code keeps a failed removal from
  // throwing out of the destructor.
  ~BackendScope() {
    https_.reset();
    dns_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The backend's answers; the discovery record names the backend itself,
  // so backend selection takes no time.
  void setFixture(json fixture) {
    fixture["txt"]["discovery.test"] = sformat("127.0.0.1:%d", https_->port());
    // The unnamed ofstream is flushed and closed at the end of its statement, before the rename
    // replaces fixture.json with the complete file.
    std::ofstream(dir_ / "fixture.tmp") << fixture.dump();
    std::filesystem::rename(dir_ / "fixture.tmp", dir_ / "fixture.json");
  }
  const std::filesystem::path& dir() const { return dir_; }
  // The deployment settings pointing at this backend.
  const deploy::DeploymentConfig& deployment() const { return cfg_; }
  std::string key() const { return cfg_.RegistrationHashKey; }
  // "METHOD /path" of every request so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : https_->requests()) {
      // Strips any run of leading slashes and the query: GET with target "//api/x?a=1" gives "GET
      // /api/x", and a target of only slashes gives "/".
      auto start = r.target.find_first_not_of('/');
      std::string path = "/" + r.target.substr(start == std::string::npos ? r.target.size() : start);
      out.push_back(r.method + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
  int count(const std::string& methodPath) const {
    auto r = requests();
    return static_cast<int>(std::count(r.begin(), r.end(), methodPath));
  }

private:
  std::filesystem::path dir_;
  backendkit::CertificateAuthority ca_;
  std::unique_ptr<backendkit::LoopbackBackend> backend_;
  std::unique_ptr<backendkit::HttpsServer> https_;
  std::unique_ptr<backendkit::DnsServer> dns_;
  // Starts from the defaults, so every field the constructor leaves alone, RegistrationHashKey
  // among them, keeps its default value.
  deploy::DeploymentConfig cfg_ = deploy::defaults();
};

// Short waits for the tests.
inline client::Timings fastTimings() {
  client::Timings t;
  // Polls and retries shrink to milliseconds, while the mesh keeper and update checks move an hour
  // out, beyond any single test.
  t.signInTick = 5ms;
  t.signInRetry = 20ms;
  t.connectTimeout = 10s;
  t.previousStopPoll = 10ms;
  t.healthPoll = 20ms;
  t.meshKeeper = 1h;
  t.updateFirstCheck = 1h;
  t.updateInterval = 1h;
  t.apiProxyServiceWait = 5s;
  return t;
}

// Scripted service workers whose behaviour a test changes as it goes.
struct Script {
  // Read once when a worker starts, so a change affects only later starts.
  std::atomic<int> awgOnAfterMs{20};     // -1: never
  std::atomic<int> engineOnAfterMs{20};  // -1: never
  std::mutex mu;
  std::vector<std::string> domains;  // reported once the engine is on
  std::vector<std::string> started;  // "awg <server>", "engine <port> tun|proxy", "apiproxy <port>"
  std::function<void()> onStart;     // run as a tunnel starts
  // Counts connection workers still inside their bodies; the backend-access proxy is not counted.
  std::atomic<int> running{0};

  // What was started for connections (the backend-access proxy left out).
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : started) {
      if (s.rfind("apiproxy", 0) != 0) out.push_back(s);
    }
    return out;
  }
  bool saw(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(started.begin(), started.end(), line) != started.end();
  }
  grpcserver::Workers workers() {
    grpcserver::Workers w;
    w.ConnectAmneziaWireGuard = [this](const Context& ctx, const model::AWGTunnelRequest& req,
                                       Chan<std::string>& st) {
      // onStart is copied under mu and called after the lock is released, so a test can swap it
      // from another thread and the probe can itself take mu.
      std::function<void()> probe;
      {
        std::lock_guard lk(mu);
        probe = onStart;
      }
      if (probe) probe();
      note("awg " + req.serverIPv4);
      ++running;
      int on = awgOnAfterMs;
      // awg-on is sent only when waitFor returns false. Either way the worker then blocks on ctx,
      // so running stays raised until ctx ends.
      if (on >= 0 && !ctx.waitFor(std::chrono::milliseconds(on))) st.send("awg-on", ctx);
      ctx.wait();
      --running;
    };
    w.StartEngine = [this](const Context& ctx, const model::EngineRequest& req, Chan<std::string>& st,
                           Chan<std::string>& found) -> Result<void> {
      if (!req.doHealthCheck) {  // the backend-access proxy, not a connection
        note(sformat("apiproxy %d", req.port));
        ctx.wait();
        return {};
      }
      note(sformat("engine %d %s", req.port, req.withSocksTun ? "tun" : "proxy"));
      ++running;
      int on = engineOnAfterMs;
      // Domains are sent only if the on status was delivered. They are copied under mu first, so a
      // test can change the list meanwhile.
      if (on >= 0 && !ctx.waitFor(std::chrono::milliseconds(on)) && st.send("on", ctx)) {
        std::vector<std::string> ds;
        {
          std::lock_guard lk(mu);
          ds = domains;
        }
        for (const auto& d : ds) found.send(d, ctx);
      }
      ctx.wait();
      --running;
      return {};
    };
    // The mesh node reports no peers, and StartNode just blocks until cancelled, so the mesh side
    // stays idle.
    struct NoPeers : model::MeshNode {
      std::vector<model::MeshPeerInfo> GetPeers() override { return {}; }
    };
    w.NewNode = [] { return std::make_shared<NoPeers>(); };
    w.StartNode = [](const Context& ctx, const std::shared_ptr<model::MeshNode>&) -> Result<void> {
      ctx.wait();
      return {};
    };
    return w;
  }

private:
  void note(const std::string& line) {
    std::lock_guard lk(mu);
    started.push_back(line);
  }
};

// The whole client core around a recording window, started as the
// bootstrap starts it.
class ClientHarness {
public:
  // svc_ is built from script.workers() in the init list. This relies on script being declared
  // before svc_ and therefore constructed first.
  explicit ClientHarness(const BackendScope& backend, client::Timings timings = fastTimings())
      : svc_(script.workers()), deploy_(backend.deployment()) {
    static std::atomic<int> n{0};
    config_ = std::filesystem::temp_directory_path() / sformat("velmora-client-cfg-%d-%d", ::getpid(), n++);
    std::filesystem::create_directories(config_);
    world = std::make_shared<platform::fake::FakeWorld>();
    world->userConfigDir = config_.string();
    plat = platform::fake::makePlatform(world);
    settings.Preferences = preferences::PreferenceStore::inMemory();
    settings.System = plat.system;
    settings.StoragePassphrase = kSettingsPassphrase;
    timings_ = timings;
  }
  // core is declared before svc_ and ui_, so member destruction alone would destroy the service
  // and the UI thread while core still existed. It is shut down and released here first.
  ~ClientHarness() {
    if (core) core->shutdown();
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(config_, ec);
  }

  // Builds the core; `serviceUp` false points it at a port nobody serves.
  void start(bool serviceUp = true) {
    client::CoreOptions o;
    o.platform = plat;
    o.systemProxy = proxy;
    // Port 1 on loopback is used as an address with no service behind it.
    o.service = serviceUp ? svc_.client() : *grpcclient::ServiceClient::create("127.0.0.1:1", {});
    o.registrationHashKey = deploy_.RegistrationHashKey;
    o.connect = client::connectSettings(deploy_);
    o.freeProxy = client::freeProxySettings(deploy_);
    o.backend = api::backendSettings(deploy_);
    o.timings = timings_;
    // Only counts calls, so tests can see how often the core tried to start the service.
    o.startService = [this] { ++serviceStarts; };
    client::UiHooks ui;
    ui.post = ui_.poster();
    ui.showInfo = [this](const std::string& title, const std::string& msg) {
      std::lock_guard lk(infoMu_);
      infos_.push_back(title + ": " + msg);
    };
    ui.showWindow = [] {};
    ui.quit = [] {};
    // Loads whatever the test saved before start(), ahead of building the core.
    settings.LoadPreferences();
    core = std::make_unique<client::ClientCore>(settings, std::move(o), ui);
    // Follows the bootstrap's order, and the view is attached only after the info, mesh, backend
    // and health tasks have started.
    core->startInfoTask();
    core->startMesh();
    core->startBackend();
    core->startHealthPoller();
    core->attachView(view);
    core->startStopTask();
    core->startTasks();
    core->startController();
  }

  std::vector<std::string> infos() {
    std::lock_guard lk(infoMu_);
    return infos_;
  }
  // Waits until the server list is applied (every row has its Id).
  bool online() {
    // Waits for OnlineState and then for a non-empty server book, each with its own kWait, so true
    // means there are rows to select.
    return view.waitFor("OnlineState") && eventually([&] { return !core->book.list().empty(); });
  }
  // A row selected by the user.
  void select(int id) { core->actions().ServerSelected(id); }
  void setProtocol(const std::string& p) { settings.SetVPNProtocol(p); }

  Script script;
  std::shared_ptr<platform::fake::FakeWorld> world;
  platform::Platform plat;
  settings::VelmoraSettings settings;
  std::shared_ptr<platform::fake::FakeSystemProxy> proxy =
      std::make_shared<platform::fake::FakeSystemProxy>();
  RecordingView view;
  std::atomic<int> serviceStarts{0};
  std::unique_ptr<client::ClientCore> core;

private:
  std::filesystem::path config_;
  testing::LocalService svc_;
  deploy::DeploymentConfig deploy_;
  FakeUi ui_;
  client::Timings timings_;
  std::mutex infoMu_;
  std::vector<std::string> infos_;
};

}  // namespace velmora::clienttest
