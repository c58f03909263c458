#pragma once
// The seam between the controller and the windows. Nothing here includes Qt,
// so the controller and its tests build without a display.
//
// Direction controller -> window: `MainView`. Its operations change widgets
// and run on the UI thread only; the controller hands them over with the
// injected `PostFn` and never waits for them. The exceptions, callable from
// any task, say so.
//
// Direction window and tray -> controller: `UserActions`. The window and the
// tray call it on the UI thread; an implementation must not block there:
// whatever reaches the backend or the local service runs in a task of its
// own (`StandardActions` in gui/actions.h is the ready-made one).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/domain_collection.h"

namespace velmora::gui {

// Hands work to the UI thread and returns at once.
using PostFn = std::function<void(std::function<void()>)>;

// The window side of the four connection phases.
enum class ConnectionPhase { Connecting, Connected, Disconnecting, Disconnected };

class MainView {
public:
  virtual ~MainView() = default;

  // Name of the state last handed to the UI thread ("init", "noreg",
  // "noregPin", "loadingServers", "online"); written and read only by the
  // controller's task (see PostState).
  std::string CurrentState;

  // State operations.
  virtual void InitState() = 0;
  virtual void LoadingServers(const std::string& accountName) = 0;
  virtual void NoRegState() = 0;
  // Shows the settings' PIN with its copy button; callable from any task (it
  // posts its own widget work). Changes nothing on screen without a PIN.
  virtual void NoRegPinState() = 0;
  // Rebuilds the signed-in layout around the server list.
  virtual void OnlineState() = 0;
  // "Could not connect" with the reconnect button; records no state name.
  virtual void StopState() = 0;

  // Single widget changes the controller makes.
  virtual void SetTitle(const std::string& text) = 0;
  virtual void SetAccountName(const std::string& text) = 0;
  virtual void SetRefreshEnabled(bool enabled) = 0;
  // The proxy settings accordion, shown only while "Proxy" is selected.
  virtual void SetProxySettingsVisible(bool visible) = 0;
  // The protocol label, after the protocol was switched elsewhere (tray).
  virtual void SetSelectedProtocol(const std::string& name) = 0;
  // Re-reads the server list (rows, titles, per-row status).
  virtual void RefreshServerList() = 0;
  // Rows are addressed by the server's Id (its position in the full list).
  virtual void SelectServer(int serverId) = 0;
  virtual void UnselectServer(int serverId) = 0;
  virtual void UnselectAllServers() = 0;
  // The update button appears and opens `url` (checked by OpenURL).
  virtual void ShowUpdate(const std::string& url) = 0;
  // Brings the main window to the front.
  virtual void ShowWindow() = 0;
  // Stop, refresh, server list and the "exclude Russian services" box as the
  // phase asks (see the phase operations in gui/phases.h).
  virtual void ApplyConnectionPhase(ConnectionPhase phase) = 0;
  // Refreshes the domain collector's status line and ends a recording that
  // can no longer run. Callable from any task.
  virtual void UpdateCollectorStatus() = 0;
  // Appends a newly recorded domain to the collector's list.
  virtual void AddRecordedDomain(const std::string& domain) = 0;
  // Rebuilds the settings panel's collection rows (after the sign-in at
  // start, which may have changed the stored collections).
  virtual void RefreshCollections() = 0;
};

// Records `state` in view.CurrentState and posts the matching state
// operation: "init", "noreg", "loadingServers" (with `arg`, the account
// name), "online", "stop" (recorded nowhere). "noregPin" is run directly, as
// it posts its own work. Unknown names change nothing; false then.
bool PostState(MainView& view, const PostFn& post, std::string_view state, const std::string& arg = {});

using CollectionList = std::vector<model::DomainCollection>;

class UserActions {
public:
  virtual ~UserActions() = default;

  // A server row was selected; `serverId` is the server's Id.
  virtual void ServerSelected(int serverId) = 0;
  // The stop button (or the gamepad's B key) was pressed.
  virtual void StopPressed() = 0;
  virtual void LoginPressed() = 0;
  // The user confirmed the logout dialog.
  virtual void LogoutConfirmed() = 0;
  virtual void RefreshPressed() = 0;
  // The reconnect button of the "could not connect" state.
  virtual void ReconnectPressed() = 0;
  // The window switched the selected protocol in the settings (and saved).
  virtual void ProtocolChanged(const std::string& protocol) = 0;
  // The system-proxy or all-traffic box changed while the local proxy runs:
  // the proxy set-up must be applied again.
  virtual void ProxySettingsChanged() = 0;
  // Searches the backend's published collections; `done` runs in a task
  // (never on the UI thread) with the result. An empty query never gets here.
  virtual void SearchCollections(const std::string& query, std::function<void(Result<CollectionList>)> done) = 0;

  // Tray entries.
  virtual void OpenApp() = 0;
  virtual void TrayDisconnect() = 0;
  // A server entry under a protocol's sub-menu: select that protocol, then
  // that server.
  virtual void TrayServerChosen(const std::string& protocol, int serverId) = 0;
  virtual void Quit() = 0;
};

}  // namespace velmora::gui
