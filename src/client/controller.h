#pragma once
// The controller loop: reads state names from the status channel and drives
// the window's account states, going online, server reloads and the forced
// logout. The connection side lives in Connections.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "client/connection.h"
#include "client/reg_account.h"
#include "client/reg_server_list.h"
#include "client/shared.h"
#include "gui/tray_model.h"
#include "gui/view.h"
#include "platform/system_proxy.h"
#include "settings/velmora_settings.h"

namespace velmora::client {

class Controller {
public:
  struct Deps {
    settings::VelmoraSettings& settings;
    gui::MainView& view;
    gui::PostFn post;
    gui::TrayManager& tray;
    Chan<std::string>& statusChannel;
    Chan<bool>& stopVPNChannel;
    std::atomic<bool>& isLogged;
    const std::vector<std::string>& tmpFiles;
    platform::SystemProxy& systemProxy;
    ServerBook& book;
    Account& account;
    ServerListApplier& applyParsedServers;
    Connections& connections;
    // Installs what a selected server row does.
    std::function<void(std::function<void(int)>)> setOnServerSelected;
    ShowInfoFn showInfo;
  };
  Controller(Deps d, const Context& life);
  // Joins the tasks it started; `life` must have ended.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The loop; returns when `life` ends.
  void run();
  // One event, as the loop handles it.
  void handle(const std::string& event);

private:
  void goOnline();
  void reload();
  void forceLogout();
  // Sends from a task of its own: the loop must never wait on itself.
  void sendLater(std::function<void()> fn);

  Deps d_;
  Context life_;
  TaskGroup tasks_;
};

}  // namespace velmora::client
