#pragma once
// The user actions as the client wires them: messages on the controller's
// channels and calls to the backend, each from a task of its own so the UI
// thread never waits for the controller loop or the network.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "gui/view.h"
#include "settings/velmora_settings.h"

namespace velmora::gui {

class StandardActions : public UserActions {
public:
  struct Wiring {
    settings::VelmoraSettings& settings;
    // The controller loop's status channel ("noregPin", "forceLogout",
    // "reloadServers").
    Chan<std::string>& status;
    // The server-list update channel: true after each protocol change.
    Chan<bool>& updateServers;
    // Ends the running connection.
    Chan<bool>& stopVPN;
    // Hands the window's changes (row unselection, protocol label, row
    // selection from the tray) to the UI thread.
    PostFn post;
    // Whether the mesh link is up, for the backend calls.
    std::function<bool()> meshConnected;
    // The backend's device deletion and collection search.
    std::function<Result<void>(const std::string& token, bool meshConnected)> deleteDevice;
    std::function<Result<CollectionList>(const std::string& token, bool meshConnected, const std::string& query)>
        searchCollections;
    // The sign-in sequence (reconnect button).
    std::function<void()> signIn;
    // Applies the system proxy for the running local proxy.
    std::function<void()> applyProxy;
    // Shows the main window; quits the application (both on the UI thread).
    std::function<void()> openApp;
    std::function<void()> quit;
  };

  explicit StandardActions(Wiring w);
  // Shutdown().
  ~StandardActions() override;
  // Cancels pending sends and joins every task; later actions end at once.
  void Shutdown();

  // The window, once built (it needs these actions first).
  void AttachView(MainView& view) { view_ = &view; }

  // Installed by the controller: what a selected row and the stop button do.
  void SetOnServerSelected(std::function<void(int serverId)> fn);
  void SetOnStop(std::function<void()> fn);

  // The controller's protocol switch: select `protocol` in the settings,
  // update the window's label, ask for a server-list refresh.
  void SwitchProtocol(const std::string& protocol);
  // Posts the unselection of every row, then sends "reloadServers".
  void RefreshLight();

  void ServerSelected(int serverId) override;
  void StopPressed() override;
  void LoginPressed() override;
  void LogoutConfirmed() override;
  void RefreshPressed() override;
  void ReconnectPressed() override;
  void ProtocolChanged(const std::string& protocol) override;
  void ProxySettingsChanged() override;
  void SearchCollections(const std::string& query, std::function<void(Result<CollectionList>)> done) override;
  void OpenApp() override;
  void TrayDisconnect() override;
  void TrayServerChosen(const std::string& protocol, int serverId) override;
  void Quit() override;

  // Tasks still running (tests).
  std::size_t running() const { return tasks_.running(); }

private:
  template <class T>
  void sendLater(Chan<T>& ch, T v) {
    tasks_.go([this, &ch, v = std::move(v)]() mutable { ch.send(std::move(v), life_.first); });
  }
  bool meshUp() const { return w_.meshConnected && w_.meshConnected(); }
  // Posts `fn` with the attached view; nothing before one is attached.
  void withView(std::function<void(MainView&)> fn);

  Wiring w_;
  std::atomic<MainView*> view_{nullptr};
  std::mutex mu_;
  std::function<void(int)> onSelected_;
  std::function<void()> onStop_;
  std::pair<Context, CancelFunc> life_;
  TaskGroup tasks_;
};

}  // namespace velmora::gui
