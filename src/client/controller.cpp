/*
 * Runs the status-event loop. run() reads event names from statusChannel until life_ ends, and
 * handle() turns each into a window state, a stop request, a tray clear, or one of goOnline,
 * reload and forceLogout. Sends into the channels that the loop's own handling could wait on go
 * through sendLater, which runs them on the controller's TaskGroup. The destructor joins that
 * group.
 */
#include "client/controller.h"

#include "api/api.h"
#include "base/log.h"
#include "vpnmanager/system_proxy.h"

namespace velmora::client {

Controller::Controller(Deps d, const Context& life) : d_(std::move(d)), life_(life) {}

Controller::~Controller() {
  tasks_.wait();
}

void Controller::sendLater(std::function<void()> fn) {
  tasks_.go(std::move(fn));
}

void Controller::run() {
  while (auto event = d_.statusChannel.recv(life_)) handle(*event);
}

void Controller::handle(const std::string& event) {
  logging::debugf("Recieved %s state", event);
  auto& view = d_.view;
  // Event names not matched by any branch are ignored.
  if (event == "init" || event == "stop" || event == "noregPin") {
    gui::PostState(view, d_.post, event);
  } else if (event == "noreg") {
    // Any VPN is asked to stop before the unregistered state is shown and the tray's server list
    // is cleared.
    d_.stopVPNChannel.send(true, life_);
    gui::PostState(view, d_.post, event);
    d_.tray.clearServers();
  } else if (event == "loadingServers") {
    d_.isLogged = true;
    std::string firstName;
    {
      std::lock_guard lk(d_.settings.Mu);
      firstName = d_.settings.FirstName;
    }
    gui::PostState(view, d_.post, event, firstName);
  } else if (event == "online") {
    goOnline();
  } else if (event == "reloadServers") {
    reload();
  } else if (event == "forceLogout") {
    forceLogout();
  }
}

void Controller::goOnline() {
  gui::MainView* v = &d_.view;
  // The protocol is read on this task and captured, so the posted UI code does not read the
  // settings.
  const bool proxy = d_.settings.GetVPNProtocol() == settings::kProtocolProxy;
  d_.post([v, proxy] {
    v->SetRefreshEnabled(true);
    if (proxy) v->SetProxySettingsVisible(true);
  });
  // Going online is always followed by a "reloadServers" event that this same loop handles.
  sendLater([this] { d_.statusChannel.send("reloadServers", life_); });
  gui::PostState(d_.view, d_.post, "online");
  // From here on a selected server row starts a connect task; the state task starts too, at most
  // once.
  d_.setOnServerSelected([this](int id) { d_.connections.select(id); });
  d_.connections.startStateTask();
}

void Controller::reload() {
  gui::MainView* v = &d_.view;
  auto enableRefresh = [&] { d_.post([v] { v->SetRefreshEnabled(true); }); };
  d_.post([v] { v->SetRefreshEnabled(false); });
  auto r = d_.account.reloadServers(d_.statusChannel);
  if (!r && r.error().is(api::ErrInvalidDeviceToken())) {
    enableRefresh();  // the forced logout arrives as an event of its own
    return;
  }
  // A failed reload still goes on to apply the stored list when ServersJson holds one; only an
  // empty one stops here.
  if (!r) {
    d_.showInfo("Error", "Could not reload VPN servers!");
    enableRefresh();
    std::lock_guard lk(d_.settings.Mu);
    if (d_.settings.ServersJson.empty()) return;
  }
  // Also reached after a successful reload. A list that cannot be applied leaves the view as it
  // was, with refresh enabled.
  if (!d_.applyParsedServers()) {
    d_.showInfo("Error", "Could not get VPN servers list!");
    enableRefresh();
    return;
  }
  d_.post([v] {
    v->SetRefreshEnabled(true);
    v->RefreshServerList();
  });
  // Already online: the list was refreshed in place, the layout stays.
  if (d_.view.CurrentState == "online") return;
  gui::PostState(d_.view, d_.post, "online");
}

void Controller::forceLogout() {
  auto& s = d_.settings;
  sendLater([this] {
    // "noreg" is sent only if the stop request was delivered; its handler asks for a stop again
    // and clears the tray.
    if (d_.stopVPNChannel.send(true, life_)) d_.statusChannel.send("noreg", life_);
  });
  gui::MainView* v = &d_.view;
  d_.post([v] {
    v->UnselectAllServers();
    v->SetAccountName("");
  });
  // The system and tunnel clean-up runs only when preferences exist.
  if (s.Preferences) vpnmanager::CleanAll(d_.systemProxy, *s.Preferences, d_.tmpFiles);
  d_.isLogged = false;
  {
    std::lock_guard lk(s.Mu);
    s.Token.clear();
    s.FirstName.clear();
    s.DeviceName.clear();
  }
  // Saved only after the token, first name and device name are emptied.
  s.SavePreferences();
  if (s.Preferences) {
    for (const char* key : {"Tunnels", "ProxyDomains", "VPNProtocol"}) s.Preferences->remove(key);
  }
  d_.book.clearList();
  // Sign-in restarts on a task so this handler returns to the loop, which must read the events
  // connectToAPI sends.
  sendLater([this] { d_.account.connectToAPI(d_.statusChannel); });
}

}  // namespace velmora::client
