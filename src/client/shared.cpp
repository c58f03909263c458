/*
 * Shared client state, implemented in three parts. Timings::from turns the deployment's
 * millisecond overrides into durations. ConnectHolder stores and fires the current attempt's
 * cancel function under a mutex. ServerBook swaps the manager's server list and its Id map under
 * one lock, so readers never see one replaced without the other.
 */
#include "client/shared.h"

namespace velmora::client {

// Only the four waits a deployment can set are copied; signInTick, healthPoll and the other waits
// keep their struct defaults.
Timings Timings::from(const deploy::ClientTimings& t) {
  Timings out;
  out.signInRetry = std::chrono::milliseconds(t.SignInRetryMs);
  out.connectTimeout = std::chrono::milliseconds(t.ConnectTimeoutMs);
  out.updateFirstCheck = std::chrono::milliseconds(t.UpdateFirstCheckMs);
  out.updateInterval = std::chrono::milliseconds(t.UpdateCheckIntervalMs);
  return out;
}

void ConnectHolder::set(CancelFunc cancel) {
  std::lock_guard lk(mu_);
  cancel_ = std::move(cancel);
}

bool ConnectHolder::cancel() {
  CancelFunc fn;
  {
    std::lock_guard lk(mu_);
    fn = cancel_;
  }
  if (!fn) return false;
  fn();
  return true;
}

void ServerBook::replace(const vpnmanager::ServerList& servers) {
  std::lock_guard lk(mu_);
  manager_.Servers = servers;
  mapServersList.clear();
  // The map is rebuilt from scratch, so Ids absent from the new list no longer resolve; with a
  // duplicate Id, the later entry wins.
  for (const auto& s : servers) mapServersList[s->Id] = s;
}

void ServerBook::clearList() {
  std::lock_guard lk(mu_);
  manager_.Servers.clear();
}

vpnmanager::ServerList ServerBook::list() const {
  std::lock_guard lk(mu_);
  return manager_.Servers;
}

std::shared_ptr<vpnmanager::ServerRuntime> ServerBook::find(int id) const {
  std::lock_guard lk(mu_);
  auto it = mapServersList.find(id);
  return it == mapServersList.end() ? nullptr : it->second;
}

bool ServerBook::connected(int id) const {
  auto s = find(id);
  return s && s->IsConnected();
}

}  // namespace velmora::client
