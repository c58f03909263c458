/*
 * Turns a server selection into a connect attempt, and connection-state events into window, tray,
 * system-proxy and preference changes. select() runs connectTask on the TaskGroup. connectTask
 * sets attempts up one at a time under connectMu_, cancels the previous attempt through the
 * ConnectHolder and waits for it to stop. It then gives the new attempt a cancellable context, a
 * stop action and a watchdog before running the AWG or Vless flow. The state task, started once,
 * feeds each VPNState event to onEvent until life_ ends. "Proxy" connections also get a domain
 * recorder, keyed by server pointer, which stopRecorder cancels on "off".
 */
#include "client/connection.h"

#include "base/format.h"
#include "base/log.h"
#include "i18nutil/i18n.h"
#include "vpnmanager/system_proxy.h"

namespace velmora::client {

using i18nutil::T;
using settings::kProtocolAWG;
using settings::kProtocolProxy;
using settings::kProtocolVless;

// Every protocol other than the proxy one, including an empty string, gets the "VPN" prefix.
std::string titlePrefix(const std::string& protocol) {
  return protocol == kProtocolProxy ? "Proxy" : "VPN";
}

Connections::Connections(Deps d, const Context& life) : d_(std::move(d)), life_(life) {}

// The state task's loop ends only when life_ ends, so this join returns only after that has
// happened.
Connections::~Connections() {
  tasks_.wait();
}

void Connections::select(int serverId) {
  // Returns at once: the attempt runs on its own thread, so the selection handler never blocks on
  // connectMu_ or on the previous attempt's teardown.
  tasks_.go([this, serverId] { connectTask(serverId); });
}

void Connections::connectTask(int serverId) {
  gui::MainView* v = &d_.view;
  // The mesh link is dropped before any connection is made.
  d_.mesh.Disconnect();
  // Without the local service there is nothing to connect through. It asks for a start and clears
  // the selection so the user can pick again, and leaves connectMu_ and the current attempt alone.
  if (!d_.settings.VelmoraServerIsRunning) {
    if (d_.startService) d_.startService();
    d_.post([v] { v->UnselectAllServers(); });
    return;
  }

  // Held through the whole setup and the connect call, so a second selection waits here until this
  // call has returned.
  std::lock_guard serial(connectMu_);
  // A selection queued behind the lock during shutdown gives up here instead of starting a new
  // attempt.
  if (life_.done()) return;
  // A true cancel() means an earlier attempt was held. The loop then polls ConnectedStatus every
  // previousStopPoll until the old connection reports down, and abandons this attempt if life_
  // ends meanwhile.
  if (d_.connect.cancel()) {
    while (d_.manager.ConnectedStatus) {
      logging::debug("Waiting previous connection stop");
      if (life_.waitFor(d_.timings.previousStopPoll)) return;
    }
  }
  // The Id may no longer be in the book. Nothing has been announced for this attempt yet, so
  // returning needs no "off".
  auto server = d_.book.find(serverId);
  if (!server) return;

  // Each attempt gets its own context under life_. Storing its cancel in the holder lets the stop
  // button, the stop task, a protocol change or the next selection end this attempt.
  auto [ctx, cancel] = withCancel(life_);
  d_.connect.set(cancel);
  const std::string protocol = d_.settings.GetVPNProtocol();
  // The stop action captures the protocol read now, so its "disconnecting" title matches this
  // attempt even if the setting changes later.
  if (d_.setStopAction) d_.setStopAction([this, protocol] { stop(protocol); });
  // Started before the flow, so an attempt that hangs inside its connect call is still cancelled
  // after connectTimeout.
  tasks_.go([this, ctx, cancel] { watchdog(ctx, cancel); });
  if (!d_.manager.post({"connecting", protocol, "", server})) return;

  // Mesh status and both CIDR lists are read once here and handed to whichever flow runs.
  const bool meshUp = d_.mesh.Connected;
  auto v4 = d_.settings.GetRuCidrListIPv4();
  auto v6 = d_.settings.GetRuCidrListIPv6();
  auto unselectAll = [&] { d_.post([v] { v->UnselectAllServers(); }); };
  // AWG returns here whether it succeeds or fails; only a failure shows an error, clears the
  // selection and posts "off".
  if (protocol == kProtocolAWG) {
    if (auto r = vpnmanager::ConnectAWG(server, ctx, d_.manager, d_.service, meshUp, v4, v6); !r) {
      d_.showInfo("Error", sformat("Could not connect to VPN server: %v", r.error()));
      unselectAll();
      failedBeforeFlow(protocol, server);
    }
    return;
  }
  if (!server->Vless) {
    // Nothing to connect with: idle again at once rather than at the watchdog.
    failedBeforeFlow(protocol, server);
    return;
  }
  // Vless and the proxy protocol both reach ConnectVless. Only Vless asks for the SOCKS tunnel,
  // and the error text names the Proxy server otherwise.
  const bool withSocksTun = protocol == kProtocolVless;
  auto& settings = d_.settings;
  // Callback the flow uses to report its local port; it writes under settings.Mu like the other
  // guarded settings fields.
  auto port = [&settings](int p) {
    std::lock_guard lk(settings.Mu);
    settings.Port = p;
  };
  auto r = vpnmanager::ConnectVless(server, ctx, d_.manager, withSocksTun, settings.CollectDomains, nullptr,
                                    d_.isDisconnected, d_.service, port, settings.GetEnabledDomains(), meshUp,
                                    v4, v6);
  if (!r) {
    d_.showInfo("Error", sformat(withSocksTun ? "Could not connect to VPN server: %v"
                                              : "Could not connect to Proxy server: %v",
                                 r.error()));
    unselectAll();
    failedBeforeFlow(protocol, server);
  }
}

// Posting "off" sends the failed attempt through the same onEvent teardown a finished connection
// gets: proxy removal, title, row deselection and phases.
void Connections::failedBeforeFlow(const std::string& protocol,
                                   const std::shared_ptr<vpnmanager::ServerRuntime>& server) {
  // Still under connectMu_: no later attempt can have announced itself yet.
  d_.manager.post({"off", protocol, "", server});
}

// Returns quietly if the attempt's context ends first or the connection came up in time. With a 30
// s connectTimeout, an attempt still not connected at 30 s is cancelled.
void Connections::watchdog(Context attempt, CancelFunc cancelAttempt) {
  if (attempt.waitFor(d_.timings.connectTimeout)) return;
  if (d_.manager.ConnectedStatus) return;
  logging::warning("Connection attempt timed out after 30 seconds");
  // This attempt's own cancel: a newer attempt is not ours to end.
  cancelAttempt();
}

// Posts the title first, then moves the phases to disconnecting, then cancels whatever attempt the
// holder has now. The "off" event that follows does the rest of the teardown.
void Connections::stop(const std::string& protocol) {
  gui::MainView* v = &d_.view;
  d_.post([v, title = sformat("%s - %s", titlePrefix(protocol), T("disconnecting"))] { v->SetTitle(title); });
  d_.phases.disconnectingState(protocol);
  d_.connect.cancel();
}

void Connections::startStateTask() {
  // The exchange makes repeated calls, such as a second "online" event, start only one state task.
  if (stateTaskStarted_.exchange(true)) return;
  tasks_.go([this] { stateTask(); });
}

// The loop ends the first time recv yields no event.
void Connections::stateTask() {
  while (auto ev = d_.manager.StateAdv.recv(life_)) onEvent(*ev);
}

// States other than "connecting", "on" and "off" are only logged.
void Connections::onEvent(const vpnmanager::VPNState& ev) {
  gui::MainView* v = &d_.view;
  auto setTitle = [&](std::string title) { d_.post([v, title = std::move(title)] { v->SetTitle(title); }); };
  auto& sp = d_.systemProxy;
  logging::debugf("Connection state %s (%s)", ev.State, ev.Protocol);
  if (ev.State == "connecting") {
    setTitle(sformat("%s - %s", titlePrefix(ev.Protocol), T("connecting")));
    d_.phases.connectingState(ev.Protocol);
  } else if (ev.State == "on") {
    // A proxy connection installs the system proxy from the settings and, when the event names its
    // server, starts that server's domain recorder.
    if (ev.Protocol == kProtocolProxy) {
      setTitle(sformat("Proxy - %s ✅", T("vpnon")));
      d_.settings.ProxyIsRunning = true;
      vpnmanager::SetupProxy(sp, d_.settings);
      if (ev.ConnectingVpnServer) startRecorder(ev.ConnectingVpnServer);
    } else if (ev.Protocol == kProtocolAWG) {
      setTitle(sformat("VPN - %s ✅", T("vpnon")));
      // The tunnel layer's per-service DNS map; the client never fills it.
      d_.settings.SaveCustomMapOfStrings("CurrentServiceDNS", {});
    } else if (ev.Protocol == kProtocolVless) {
      setTitle(sformat("VPN - %s ✅", T("vpnon")));
      // A proxy left by an earlier "Proxy" connection would bypass the tunnel.
      (void)vpnmanager::RemoveProxy(sp);
      (void)vpnmanager::RemovePACProxy(sp);
    }
    d_.phases.onState(ev.StateInfo, ev.Protocol);
  } else if (ev.State == "off") {
    // The mesh keeper in ClientCore reads this time and keeps the mesh down for at least one
    // keeper period after it.
    d_.lastVPNOff = Clock::now();
    d_.isDisconnected = true;
    d_.settings.ProxyIsRunning = false;
    (void)vpnmanager::RemoveProxy(sp);
    (void)vpnmanager::RemovePACProxy(sp);
    setTitle(sformat("VPN/Proxy - %s", T("disconnected")));
    // ActiveTunnel is removed only when preferences exist. CurrentServiceDNS is deleted only for
    // AWG, matching where "on" wrote it.
    if (d_.settings.Preferences) d_.settings.Preferences->remove("ActiveTunnel");
    if (ev.Protocol == kProtocolAWG) d_.settings.DeleteCustomMapOfStrings("CurrentServiceDNS");
    // Only an event that names its server can stop that server's recorder and unselect its row.
    if (ev.ConnectingVpnServer) {
      stopRecorder(ev.ConnectingVpnServer.get());
      d_.post([v, id = ev.ConnectingVpnServer->Id] { v->UnselectServer(id); });
    }
    d_.phases.offState(ev.Protocol);
  }
}

// One recorder per "Proxy" connection, ended when that connection goes off.
void Connections::startRecorder(const std::shared_ptr<vpnmanager::ServerRuntime>& server) {
  // Servers without a proxy runtime or a domains channel get no recorder. Each call makes a fresh
  // token, and starting again for the same server cancels the earlier recorder first. An old
  // recorder that finishes after a newer one replaced it leaves the newer slot in place, because
  // the tokens differ.
  auto proxy = server->ProxyServer;
  if (!proxy || !proxy->DomainsChannel) return;
  auto domains = proxy->DomainsChannel;
  auto [ctx, cancel] = withCancel(life_);
  auto token = std::make_shared<int>(0);
  {
    std::lock_guard lk(recMu_);
    auto& slot = recorders_[server.get()];
    if (slot.second) slot.second();
    slot = {token, cancel};
  }
  tasks_.go([this, domains, ctx, token, key = server.get()] {
    gui::MainView* v = &d_.view;
    while (auto domain = domains->recv(ctx)) {
      // With collection switched off, domains are still drained from the channel but dropped.
      if (!d_.settings.CollectDomains->load()) continue;
      auto map = d_.settings.CurrentDomainCollectionMap.load();
      // When Increment reports true the domain was counted. Otherwise it is added with count 1 and
      // posted to the window, so each new domain reaches the view once.
      if (map->Increment(*domain)) continue;
      map->Set(*domain, model::ProxiedDomain{*domain, 1, {}});
      d_.post([v, d = *domain] { v->AddRecordedDomain(d); });
    }
    std::lock_guard lk(recMu_);
    if (auto it = recorders_.find(key); it != recorders_.end() && it->second.first == token)
      recorders_.erase(it);
  });
}

// Only cancels. The recorder's own task erases its slot, so recorders() drops only once that task
// has left its loop.
void Connections::stopRecorder(const vpnmanager::ServerRuntime* server) {
  std::lock_guard lk(recMu_);
  if (auto it = recorders_.find(server); it != recorders_.end()) it->second.second();
}

std::size_t Connections::recorders() const {
  std::lock_guard lk(recMu_);
  return recorders_.size();
}

}  // namespace velmora::client
