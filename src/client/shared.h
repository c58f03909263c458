#pragma once
// What the client's tasks share: the waits they use, the connect context of
// the current attempt, and the server list as the window, the tray and the
// connect task see it.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "deploy/deploy_config.h"
#include "vpnmanager/vpn_manager.h"

namespace velmora::client {

using namespace std::chrono_literals;

// Every wait of the client in one place, so tests can shorten them.
struct Timings {
  Clock::duration signInTick = 50ms;
  Clock::duration signInRetry = 5s;
  Clock::duration connectTimeout = 30s;
  Clock::duration previousStopPoll = 50ms;
  Clock::duration healthPoll = 100ms;
  Clock::duration meshKeeper = 10s;
  Clock::duration updateFirstCheck = 120s;
  Clock::duration updateInterval = 1h;
  // How long the backend-access proxy waits for the service to answer.
  Clock::duration apiProxyServiceWait = 5s;

  // The product's waits with the deployment's overrides.
  static Timings from(const deploy::ClientTimings& t);
};

// A (title, message) pair for the information window.
struct Info {
  std::string title;
  std::string message;
};

// The cancel function of the current attempt's connect context. The connect
// task fills it; the stop button, the stop task and the list task cancel
// whatever it holds at that moment.
class ConnectHolder {
public:
  void set(CancelFunc cancel);
  // Calls the held cancel function; false when none is held.
  bool cancel();

private:
  std::mutex mu_;
  CancelFunc cancel_;
};

// The decoded server list (the VPNManager's `Servers`) and the map from a
// server's Id to its record, replaced together under one lock: the window
// and the tray read the list while the controller replaces it.
class ServerBook {
public:
  explicit ServerBook(vpnmanager::VPNManager& manager) : manager_(manager) {}
  void replace(const vpnmanager::ServerList& servers);
  // Empties the list (a signed-out account); the map stays, as the
  // controller's server map does until the next list.
  void clearList();
  vpnmanager::ServerList list() const;
  std::shared_ptr<vpnmanager::ServerRuntime> find(int id) const;
  // Whether the server with this Id has a tunnel or proxy up.
  bool connected(int id) const;

private:
  vpnmanager::VPNManager& manager_;
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<vpnmanager::ServerRuntime>> mapServersList;
};

}  // namespace velmora::client
