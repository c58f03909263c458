/*
 * Turns GUI events into work. Steps that may block run on tasks_, view changes are posted through
 * w_.post, and messages go on the wiring's queues bound to life_.first. Shutdown cancels that
 * context and then waits for the tasks, so sends blocked on it return. The destructor calls
 * Shutdown, so no task runs after destruction. The callback setters and callers hold mu_ only
 * while copying the function, so a callback runs without the lock.
 */
#include "gui/actions.h"

#include "base/log.h"

namespace velmora::gui {

// life_.first is the context that bounds every send, and life_.second cancels it.
StandardActions::StandardActions(Wiring w) : w_(std::move(w)), life_(withCancel(Context::background())) {}

StandardActions::~StandardActions() {
  Shutdown();
}

void StandardActions::Shutdown() {
  // The cancel must come first, or a task stuck in a send would keep the wait from returning.
  life_.second();
  tasks_.wait();
}

void StandardActions::SetOnServerSelected(std::function<void(int)> fn) {
  std::lock_guard lk(mu_);
  onSelected_ = std::move(fn);
}

void StandardActions::SetOnStop(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onStop_ = std::move(fn);
}

void StandardActions::ServerSelected(int serverId) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(mu_);
    // The copy is called outside the lock, so the callback may call a setter without deadlock.
    fn = onSelected_;
  }
  if (fn) fn(serverId);
}

void StandardActions::StopPressed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onStop_;
  }
  if (fn) fn();
}

void StandardActions::LoginPressed() {
  sendLater(w_.status, std::string("noregPin"));
}

void StandardActions::LogoutConfirmed() {
  tasks_.go([this] {
    std::string token;
    {
      // The token is read under the settings mutex because other threads also use it.
      std::lock_guard lk(w_.settings.Mu);
      token = w_.settings.Token;
    }
    // The account is signed out here whatever the backend answers.
    if (!token.empty() && w_.deleteDevice) {
      // A failed delete is only logged, and the forced logout below still follows.
      if (auto r = w_.deleteDevice(token, meshUp()); !r) logging::debugf("logout: %v", r.error());
    }
    w_.status.send("forceLogout", life_.first);
  });
}

void StandardActions::withView(std::function<void(MainView&)> fn) {
  // The pointer is read once, and with no view attached nothing is posted.
  MainView* v = view_.load();
  if (v) w_.post([v, fn = std::move(fn)] { fn(*v); });
}

void StandardActions::RefreshLight() {
  withView([](MainView& v) { v.UnselectAllServers(); });
  w_.status.send("reloadServers", life_.first);
}

void StandardActions::RefreshPressed() {
  // RefreshLight's send may block, so it runs off the calling thread.
  tasks_.go([this] { RefreshLight(); });
}

void StandardActions::ReconnectPressed() {
  if (w_.signIn) tasks_.go(w_.signIn);
}

void StandardActions::ProtocolChanged(const std::string&) {
  sendLater(w_.updateServers, true);
}

void StandardActions::SwitchProtocol(const std::string& protocol) {
  w_.settings.SetVPNProtocol(protocol);
  w_.settings.SavePreferences();
  // The view is given the protocol the settings now hold, not the argument.
  std::string now = w_.settings.GetVPNProtocol();
  withView([now](MainView& v) { v.SetSelectedProtocol(now); });
  w_.updateServers.send(true, life_.first);
}

void StandardActions::ProxySettingsChanged() {
  if (w_.applyProxy) tasks_.go(w_.applyProxy);
}

void StandardActions::SearchCollections(const std::string& query,
                                        std::function<void(Result<CollectionList>)> done) {
  // On an empty query, done is never called.
  if (query.empty()) return;
  tasks_.go([this, query, done = std::move(done)] {
    // Without a searcher, done still receives an answer, a failure.
    if (!w_.searchCollections) return done(fail("no backend to search"));
    std::string token;
    {
      std::lock_guard lk(w_.settings.Mu);
      token = w_.settings.Token;
    }
    done(w_.searchCollections(token, meshUp(), query));
  });
}

void StandardActions::OpenApp() {
  if (w_.openApp) w_.post(w_.openApp);
}

void StandardActions::TrayDisconnect() {
  sendLater(w_.stopVPN, true);
}

void StandardActions::TrayServerChosen(const std::string& protocol, int serverId) {
  // In order: the protocol change reaches the list task before the row is
  // selected, so the refresh it causes cannot cancel the new connection.
  tasks_.go([this, protocol, serverId] {
    SwitchProtocol(protocol);
    // If shutdown began while the protocol was switching, the row is not selected.
    if (life_.first.done()) return;
    withView([serverId](MainView& v) { v.SelectServer(serverId); });
  });
}

void StandardActions::Quit() {
  if (w_.quit) w_.post(w_.quit);
}

}  // namespace velmora::gui
