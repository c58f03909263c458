/*
 * Owns the client's shared channels and flags, and starts its background tasks in the order the
 * bootstrap calls them. The constructor wires the GUI actions and the tray to those channels.
 * attachView then builds Account, ServerListApplier, Connections and Controller around the window,
 * and the start methods put their loops on tasks_, each leaving when life_ is cancelled.
 * shutdown() cancels life_, stops the actions and joins both task groups. Only then does it
 * destroy the controller, connections, applier and account, in reverse of their building, followed
 * by the manager and the mesh.
 */
#include "client/core.h"

#include "base/log.h"
#include "client/reg_api_proxy.h"
#include "utils/instance.h"
#include "vpnmanager/system_proxy.h"

namespace velmora::client {

vpnmanager::ConnectSettings connectSettings(const deploy::DeploymentConfig& cfg) {
  return {{cfg.MeshDnsServers, cfg.PublicResolvers}, {cfg.EngineDohServer, cfg.AddressEchoHost}};
}

vpnmanager::FreeProxySettings freeProxySettings(const deploy::DeploymentConfig& cfg) {
  return {cfg.BackendHostPattern, cfg.FreeProxyUserId, cfg.CamouflageServerNames, cfg.RealityShortIds,
          cfg.RealityPublicKey};
}

// Only deployment-derived options are set; platform, systemProxy, service, serviceToken, iconDir,
// newAPI and startService stay as the caller left them.
void applyDeployment(CoreOptions& o, const deploy::DeploymentConfig& cfg) {
  o.serviceLauncher = cfg.ServiceLauncher;
  o.registrationHashKey = cfg.RegistrationHashKey;
  o.backendProxyHosts = cfg.BackendProxyHosts;
  o.freeProxy = freeProxySettings(cfg);
  o.connect = connectSettings(cfg);
  o.backend = api::backendSettings(cfg);
  o.timings = Timings::from(cfg.Timings);
}

// manager is built from the options parameter, not o_, because it is declared before o_ and so is
// initialized first.
ClientCore::ClientCore(settings::VelmoraSettings& settings, CoreOptions options, UiHooks ui)
    : manager(options.connect),
      settings_(settings),
      o_(std::move(options)),
      ui_(std::move(ui)),
      life_(withCancel(Context::background())) {
  // The default factory builds a fresh backend client from o_.backend and the settings on every
  // call, and it captures this.
  if (!o_.newAPI) o_.newAPI = [this] { return api::NewVelmoraAPI(o_.backend, settings_); };
  gui::StandardActions::Wiring w{
      settings_,
      statusChannel,
      updateVPNListChannel,
      stopVPNChannel,
      ui_.post,
      [this] { return meshUp(); },
      [this](const std::string& token, bool mesh) -> Result<void> {
        // Device deletion uses the client made by startBackend and returns an error before that
        // has run.
        if (!api_) return fail("no backend client yet");
        return api_->DeleteDevice(token, mesh);
      },
      [this](const std::string& token, bool mesh, const std::string& query) {
        // Domain search builds a new backend client per call rather than using api_.
        return o_.newAPI()->SearchDomainCollection(token, mesh, query);
      },
      [this] {
        // Sign-in does nothing until attachView has created the account.
        if (account_) account_->connectToAPI(statusChannel);
      },
      [this] {
        // The system proxy is reinstalled only while a proxy connection is running.
        if (settings_.ProxyIsRunning) vpnmanager::SetupProxy(*o_.systemProxy, settings_);
      },
      [this] {
        if (ui_.showWindow) ui_.showWindow();
        windowShown();
      },
      ui_.quit,
  };
  actions_ = std::make_unique<gui::StandardActions>(std::move(w));
  // The tray is built on the actions, so actions_ must exist first.
  tray_ = std::make_unique<gui::TrayManager>(*actions_, o_.iconDir);
}

ClientCore::~ClientCore() {
  shutdown();
}

void ClientCore::startService() {
  // A supplied startService hook replaces the platform launch entirely.
  if (o_.startService) {
    o_.startService();
  } else {
    utils::EvaluatVelmoraServer(o_.platform, o_.serviceToken, o_.serviceLauncher);
  }
}

void ClientCore::startInfoTask() {
  tasks_.go([this] {
    while (auto info = infoChannel.recv(life_.first)) {
      if (ui_.showInfo) ui_.showInfo(info->title, info->message);
    }
  });
}

void ClientCore::startMesh() {
  mesh_ = mesh::NewYggManager(o_.service, settings_);
  mesh_->VpnManager = &manager;
  mesh_->Connect();
  // Each keeper pass waits one period, then reconnects only if the window is shown and the last
  // "off" is at least a period old. With a 60 s period and an "off" 10 s after a pass, the next
  // pass sees 50 s and skips. The pass after that reconnects.
  lastVPNOff = Clock::now();
  tasks_.go([this] {
    const auto period = o_.timings.meshKeeper;
    while (!life_.first.waitFor(period)) {
      // Kept down while the window is hidden and for a while after a connection ended.
      if (!isWindowHidden && Clock::now() - lastVPNOff.load() >= period) mesh_->Connect();
    }
  });
}

void ClientCore::startBackend() {
  api_ = o_.newAPI();
}

void ClientCore::startHealthPoller() {
  tasks_.go([this] {
    // Only the reply "ok" counts as running; an error or any other reply clears
    // VelmoraServerIsRunning.
    while (!life_.first.waitFor(o_.timings.healthPoll)) {
      auto h = o_.service->HealthCheck(life_.first);
      const bool running = h && *h == "ok";
      settings_.VelmoraServerIsRunning = running;
      // Started once; later failures leave it to the connect task.
      if (!running && !life_.first.done() && !serviceStartedOnce_.exchange(true)) startService();
    }
  });
}

void ClientCore::attachView(gui::MainView& view) {
  // Must run before startTasks and startController, which use view_, account_, applier_ and
  // controller_. All four objects share the core's life context.
  view_ = &view;
  actions_->AttachView(view);
  auto mesh = [this] { return meshUp(); };
  const Context& life = life_.first;
  account_ = std::make_unique<Account>(Account::Deps{settings_, o_.platform.system, o_.registrationHashKey,
                                                     mesh, o_.newAPI, ui_.showInfo, o_.timings},
                                       life);
  applier_ = std::make_unique<ServerListApplier>(
      ServerListApplier::Deps{settings_, book, view, ui_.post, *tray_, mesh, o_.connect.resolvers}, life);
  connections_ = std::make_unique<Connections>(
      Connections::Deps{settings_, manager, *mesh_, o_.service, *o_.systemProxy, book, connect, view,
                        ui_.post, gui::ConnectionPhases{view, *tray_, ui_.post}, ui_.showInfo,
                        [this] { startService(); },
                        [this](std::function<void()> fn) { actions_->SetOnStop(std::move(fn)); }, infoChannel,
                        isDisconnected, lastVPNOff, o_.timings},
      life);
  controller_ = std::make_unique<Controller>(
      Controller::Deps{settings_, view, ui_.post, *tray_, statusChannel, stopVPNChannel, isLogged, tmpFiles,
                       *o_.systemProxy, book, *account_, *applier_, *connections_,
                       [this](std::function<void(int)> fn) { actions_->SetOnServerSelected(std::move(fn)); },
                       ui_.showInfo},
      life);
}

void ClientCore::startStopTask() {
  tasks_.go([this] {
    // Each true on stopVPNChannel cancels the current attempt; false values are read and ignored.
    while (auto stop = stopVPNChannel.recv(life_.first)) {
      if (*stop) connect.cancel();
    }
  });
}

void ClientCore::startTasks() {
  const Context& life = life_.first;
  // Backend-access proxy: the service may still be coming up, so wait a
  // little for its first good health check rather than look only once.
  tasks_.go([this, life] {
    const auto deadline = Clock::now() + o_.timings.apiProxyServiceWait;
    while (!settings_.VelmoraServerIsRunning) {
      if (Clock::now() >= deadline) {
        logging::debug("backend-access proxy: the service does not answer; not started");
        return;
      }
      // Polls every 50 ms. A 5 s apiProxyServiceWait allows about 100 polls before giving up, and
      // ending life stops the wait at once.
      if (life.waitFor(50ms)) return;
    }
    // The proxy's own tasks go on apiProxyTasks_, which shutdown joins after tasks_.
    auto port = startAPIProxy(o_.service, o_.backendProxyHosts, o_.connect.resolvers, o_.freeProxy, life,
                              apiProxyTasks_);
    if (!port) {
      logging::error(port.error());
      return;
    }
    // Only a successful start publishes its port in the settings.
    settings_.FreeProxyPort = *port;
  });

  // Start-up sign-in: straight online from a stored list, else the sign-in sequence.
  tasks_.go([this, life] {
    bool stored = false;
    {
      std::lock_guard lk(settings_.Mu);
      // Going straight online needs all three: the settings came from secure storage, the token is
      // set and a server list is stored.
      stored =
          settings_.LoadedFromSecureStorage && !settings_.Token.empty() && !settings_.ServersJson.empty();
    }
    if (stored) {
      isLogged = true;
      // A stored list that cannot be applied falls back to the full sign-in sequence.
      if ((*applier_)()) {
        logging::debug("applyParsedServers");
        statusChannel.send("online", life);
      } else {
        account_->connectToAPI(statusChannel);
      }
    } else {
      account_->connectToAPI(statusChannel);
    }
    gui::MainView* v = view_;
    ui_.post([v] { v->RefreshCollections(); });
  });

  // List task: a protocol change ends the attempt under way and redraws the list.
  tasks_.go([this, life] {
    // Every value, true or false, triggers the redraw. The work is posted, so the cancel and the
    // list redraw run on the UI thread.
    while (updateVPNListChannel.recv(life)) {
      gui::MainView* v = view_;
      ui_.post([this, v] {
        connect.cancel();
        v->RefreshServerList();
        const std::string protocol = settings_.GetVPNProtocol();
        tray_->setStatus(protocol);
        v->SetProxySettingsVisible(protocol == settings::kProtocolProxy);
      });
    }
  });

  // Update checker.
  tasks_.go([this, life] {
    // The first check comes after updateFirstCheck, then one every updateInterval until life ends.
    if (life.waitFor(o_.timings.updateFirstCheck)) return;
    do {
      account_->checkUpdates(*view_, ui_.post);
    } while (!life.waitFor(o_.timings.updateInterval));
  });
}

void ClientCore::startController() {
  // The loop gets its own task, so this returns at once.
  tasks_.go([this] { controller_->run(); });
}

void ClientCore::windowHidden() {
  isWindowHidden = true;
  // The mesh link is dropped while the window is hidden; the keeper brings
  // it back once the window is shown again.
  if (isLogged && mesh_) tasks_.go([this] { mesh_->Disconnect(); });
}

void ClientCore::windowShown() {
  isWindowHidden = false;
}

void ClientCore::cleanAll() {
  if (settings_.Preferences) vpnmanager::CleanAll(*o_.systemProxy, *settings_.Preferences, tmpFiles);
}

void ClientCore::shutdown() {
  // Repeat calls are no-ops, which lets the destructor call it after an explicit shutdown.
  if (shutDown_) return;
  shutDown_ = true;
  // Cancelling life_ first makes every loop leave its recv or waitFor, so the joins below can
  // return.
  life_.second();
  // The actions' tasks may run the sign-in sequence or send to the loop.
  actions_->Shutdown();
  // Joined before the controller and the others are destroyed, because these tasks run
  // controller_->run() and capture this.
  tasks_.wait();
  apiProxyTasks_.wait();
  controller_.reset();
  connections_.reset();
  applier_.reset();
  account_.reset();
  // The manager and the mesh go last, after every task that used them has been joined.
  manager.Shutdown();
  mesh_.reset();
}

}  // namespace velmora::client
