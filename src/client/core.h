#pragma once
// The client without its windows: the channels, flags and holders every part
// shares, the long-lived tasks of the start (health poller, mesh keeper, stop
// task, list task, update checker, backend-access proxy, start-up sign-in),
// the account, the connection controller and the controller loop. The GUI
// side builds the window and the tray around it and runs the event loop.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "client/connection.h"
#include "client/controller.h"
#include "client/reg_account.h"
#include "client/reg_server_list.h"
#include "client/shared.h"
#include "deploy/deploy_config.h"
#include "grpcclient/client.h"
#include "gui/actions.h"
#include "gui/tray_model.h"
#include "gui/view.h"
#include "mesh/yggmanager.h"
#include "platform/platform.h"
#include "platform/system_proxy.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/vpn_manager.h"

namespace velmora::client {

// What the core asks of the GUI toolkit. `post` may be called from any task;
// the others run on the UI thread (the core posts them).
struct UiHooks {
  gui::PostFn post;
  ShowInfoFn showInfo;  // any task
  std::function<void()> showWindow;
  std::function<void()> quit;
};

struct CoreOptions {
  platform::Platform platform;
  std::shared_ptr<platform::SystemProxy> systemProxy;
  std::shared_ptr<grpcclient::ServiceClient> service;
  // The client's service token, handed to the service it starts.
  std::string serviceToken;
  // Deployment values handed down by the bootstrap.
  std::string serviceLauncher;
  std::string registrationHashKey;
  std::map<std::string, std::string> backendProxyHosts;
  vpnmanager::FreeProxySettings freeProxy;
  vpnmanager::ConnectSettings connect;  // resolvers and engine values of the connect flows
  api::BackendSettings backend;         // what the default newAPI reaches the backend with
  // The tray's icon folder ("Resources/assets/icons").
  std::string iconDir;
  Timings timings;
  // Empty: NewVelmoraAPI with `backend` and the settings.
  ApiFactory newAPI;
  // Empty: EvaluatVelmoraServer with the token and launcher above.
  std::function<void()> startService;
};

// Fills the deployment values of `o` (launcher, registration key, backend
// proxies, free proxy, connect settings, backend settings, timings) from `cfg`.
void applyDeployment(CoreOptions& o, const deploy::DeploymentConfig& cfg);
vpnmanager::ConnectSettings connectSettings(const deploy::DeploymentConfig& cfg);
vpnmanager::FreeProxySettings freeProxySettings(const deploy::DeploymentConfig& cfg);

class ClientCore {
public:
  ClientCore(settings::VelmoraSettings& settings, CoreOptions options, UiHooks ui);
  // shutdown().
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Shared with the window, the tray and the tasks.
  Chan<std::string> statusChannel;
  Chan<Info> infoChannel;
  Chan<bool> updateVPNListChannel;
  Chan<bool> stopVPNChannel;
  std::atomic<bool> isLogged{false};
  std::atomic<bool> isDisconnected{true};
  std::atomic<bool> isWindowHidden{true};
  std::atomic<Clock::time_point> lastVPNOff{Clock::now()};
  std::vector<std::string> tmpFiles;
  ConnectHolder connect;
  vpnmanager::VPNManager manager;
  ServerBook book{manager};

  settings::VelmoraSettings& settings() { return settings_; }
  gui::StandardActions& actions() { return *actions_; }
  gui::TrayManager& tray() { return *tray_; }
  mesh::YggManager& mesh() { return *mesh_; }
  Connections* connections() { return connections_.get(); }
  const Timings& timings() const { return o_.timings; }

  // The start, in the bootstrap's order; each returns at once unless said.
  void startInfoTask();
  // The mesh manager, its first Connect and the keeper.
  void startMesh();
  // The backend client of the start (device deletion); blocks for the
  // backend selection.
  void startBackend();
  void startHealthPoller();
  // The window exists: the account, the server-list application, the
  // connection controller and the controller loop are built around it.
  void attachView(gui::MainView& view);
  void startStopTask();
  // Backend-access proxy, start-up sign-in, list task, update checker.
  void startTasks();
  void startController();

  // The window was closed (hidden) or shown again.
  void windowHidden();
  void windowShown();
  // The client's clean-up: active tunnel, temporary files, system proxy.
  void cleanAll();

  // Ends every task and joins it; the window and the tray are left alone.
  void shutdown();

private:
  void startService();
  bool meshUp() const { return mesh_ && mesh_->Connected; }

  settings::VelmoraSettings& settings_;
  CoreOptions o_;
  UiHooks ui_;
  std::pair<Context, CancelFunc> life_;
  std::atomic<bool> serviceStartedOnce_{false};

  std::unique_ptr<mesh::YggManager> mesh_;
  std::shared_ptr<api::VelmoraAPI> api_;
  std::unique_ptr<gui::StandardActions> actions_;
  std::unique_ptr<gui::TrayManager> tray_;
  gui::MainView* view_ = nullptr;
  std::unique_ptr<Account> account_;
  std::unique_ptr<ServerListApplier> applier_;
  std::unique_ptr<Connections> connections_;
  std::unique_ptr<Controller> controller_;
  TaskGroup tasks_;
  TaskGroup apiProxyTasks_;
  bool shutDown_ = false;
};

}  // namespace velmora::client
