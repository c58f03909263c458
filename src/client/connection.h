#pragma once
// The connection side of the controller: a connect task per server
// selection with its watchdog, the stop button's action, the task that turns
// connection events into window, tray, system-proxy and preference changes,
// and the recorder of the domains a "Proxy" connection reports.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "client/reg_account.h"
#include "client/shared.h"
#include "grpcclient/client.h"
#include "gui/phases.h"
#include "gui/view.h"
#include "mesh/yggmanager.h"
#include "platform/system_proxy.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/vpn_manager.h"

namespace velmora::client {

// "Proxy - …" for the proxy protocol, "VPN - …" otherwise.
std::string titlePrefix(const std::string& protocol);

class Connections {
public:
  struct Deps {
    settings::VelmoraSettings& settings;
    vpnmanager::VPNManager& manager;
    mesh::YggManager& mesh;
    std::shared_ptr<grpcclient::ServiceClient> service;
    platform::SystemProxy& systemProxy;
    ServerBook& book;
    ConnectHolder& connect;
    gui::MainView& view;
    gui::PostFn post;
    gui::ConnectionPhases phases;
    ShowInfoFn showInfo;
    // Starts the local service (EvaluatVelmoraServer).
    std::function<void()> startService;
    // Installs the stop button's action for the current attempt.
    std::function<void(std::function<void()>)> setStopAction;
    Chan<Info>& infoChannel;
    std::atomic<bool>& isDisconnected;
    std::atomic<Clock::time_point>& lastVPNOff;
    Timings timings;
  };
  Connections(Deps d, const Context& life);
  // Joins every task; `life` must have ended.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // The selection handler: starts a connect task for the server with this Id.
  void select(int serverId);
  // The stop button, for the protocol of the attempt that installed it.
  void stop(const std::string& protocol);
  // Starts the connection-state task (once).
  void startStateTask();

  // Recorders of "Proxy" connections still running (tests).
  std::size_t recorders() const;

private:
  void connectTask(int serverId);
  void watchdog(Context attempt, CancelFunc cancelAttempt);
  // Posts "off" for an attempt whose connect failed before its flow started.
  void failedBeforeFlow(const std::string& protocol,
                        const std::shared_ptr<vpnmanager::ServerRuntime>& server);
  void stateTask();
  void onEvent(const vpnmanager::VPNState& ev);
  void startRecorder(const std::shared_ptr<vpnmanager::ServerRuntime>& server);
  void stopRecorder(const vpnmanager::ServerRuntime* server);

  Deps d_;
  Context life_;
  // One attempt is set up at a time: each cancels the one before it.
  std::mutex connectMu_;
  std::atomic<bool> stateTaskStarted_{false};
  mutable std::mutex recMu_;
  // Per server: the running recorder's identity and its cancel function.
  std::map<const vpnmanager::ServerRuntime*, std::pair<std::shared_ptr<int>, CancelFunc>> recorders_;
  TaskGroup tasks_;
};

}  // namespace velmora::client
