/*
 * Starts AmneziaWG and VLESS connections to a server and relays their state to the manager. Each
 * connect begins a ConnectSession on the server record's state queue, then runs two tasks on the
 * manager's task group: a listener that turns on/off texts into connected flags and posted
 * VPNState events, and a stream task that reads the service's state stream, forwards each state
 * through the session and finishes with the protocol's off text. The stream calls are tied to the
 * manager's lifetime context, which Shutdown cancels before waiting for every task. VLESS connects
 * also pick a local port, adapt the engine config and can pass received domain names to the
 * proxy's domain channel.
 */
#include <chrono>
#include <iostream>

#include "base/format.h"
#include "base/log.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/engine_config.h"
#include "vpnmanager/ports.h"
#include "vpnmanager/vpn_manager.h"

namespace velmora::vpnmanager {

using model::ProxyConfig;
using model::ProxyServer;

namespace {

using namespace std::chrono_literals;

// A stream whose first read fails because the service could not be reached
// never opened; any other failure is a failed receive.
bool neverOpened(bool gotMessage, const grpc::Status& st) {
  // For example, UNAVAILABLE before any message is logged as a failed start, while the same status
  // after a message is logged as a failed receive.
  return !gotMessage && st.error_code() == grpc::StatusCode::UNAVAILABLE;
}

// Reads the AWG state stream until it closes, fails or ctx is done, forwarding every state through
// the session in arrival order.
void awgStreamTask(Context ctx, VPNManager& m, std::shared_ptr<ServiceClient> client,
                   std::shared_ptr<ConnectSession> session, velmoraserver::AWGConfiguration req) {
  // callCtx derives from ctx, and registering its cancel on the manager's life means Shutdown also
  // cancels the call; quit holds that registration while the task runs.
  auto [callCtx, cancel] = withCancel(ctx);
  auto quit = m.life().onCancel(cancel);
  {
    auto stream = client->ConnectAWGStream(callCtx, req);
    bool got = false;
    for (;;) {
      // Checked only between reads, not while recv is waiting.
      if (ctx.done()) {
        logging::infof("AWG stream context done: %v", ctx.err());
        break;
      }
      auto msg = stream->recv();
      if (!msg) {
        const auto& st = stream->status();
        // An OK status is a normal close by the service, so nothing is logged.
        if (st.ok()) break;
        if (neverOpened(got, st)) {
          logging::errorf("AWG StreamState failed: %v", grpcclient::callError(st));
        } else {
          logging::warningf("Receive failed: %v", grpcclient::callError(st));
        }
        break;
      }
      got = true;
      // forward can block until this session is active (the previous connect's listener has
      // ended); its false return, for a dropped text, is ignored.
      session->forward(msg->state());
    }
  }
  // The call is cancelled first, then "awg-off" is always forwarded, even after a normal close, so
  // the listener gets its ending text unless the session has already ended or sent an off text.
  cancel();
  session->forward("awg-off");
}

// Texts other than "awg-on" and "awg-off" are ignored; the loop stops at "awg-off" or when next()
// returns nothing at shutdown.
void awgListener(std::shared_ptr<ServerRuntime> s, VPNManager& m, std::shared_ptr<ConnectSession> session) {
  while (auto text = session->next()) {
    if (*text == "awg-on") {
      s->AWGConnected = true;
      m.ConnectedStatus = true;
      // post blocks until the state receiver takes the event or the manager's life ends.
      m.post({"on", settings::kProtocolAWG, s->NamePretty(), s});
    } else if (*text == "awg-off") {
      s->AWGConnected = false;
      m.ConnectedStatus = false;
      m.post({"off", settings::kProtocolAWG, "", s});
      break;
    }
  }
  // Ending the session lets the next connect to this server activate and drops any later text of
  // this connect.
  session->end();
}

// Same as the AWG listener but for "on"/"off", with the protocol label ConnectVless chose for the
// events.
void vlessListener(std::shared_ptr<ServerRuntime> s, VPNManager& m, std::shared_ptr<ConnectSession> session,
                   const char* protocol) {
  while (auto text = session->next()) {
    if (*text == "on") {
      s->VLESSConnected = true;
      m.ConnectedStatus = true;
      m.post({"on", protocol, s->NamePretty(), s});
    } else if (*text == "off") {
      s->VLESSConnected = false;
      m.ConnectedStatus = false;
      m.post({"off", protocol, "", s});
      break;
    }
  }
  session->end();
}

// Unlike the AWG loop there is no ctx.done() check between reads; the loop ends only when recv
// yields nothing.
void vlessStreamTask(Context ctx, VPNManager& m, std::shared_ptr<ServiceClient> client,
                     std::shared_ptr<ConnectSession> session, std::shared_ptr<ProxyServer> proxy,
                     std::shared_ptr<std::atomic<bool>> collectDomains,
                     velmoraserver::VLESSConfiguration req) {
  auto [callCtx, cancel] = withCancel(ctx);
  auto quit = m.life().onCancel(cancel);
  {
    auto stream = client->ConnectVLESSStream(callCtx, req);
    bool got = false;
    for (;;) {
      auto msg = stream->recv();
      if (!msg) {
        const auto& st = stream->status();
        if (st.ok()) break;
        if (neverOpened(got, st)) {
          logging::errorf("Vless StreamState failed: %v", grpcclient::callError(st));
        } else {
          logging::warningf("Receive failed: %v", grpcclient::callError(st));
        }
        break;
      }
      got = true;
      // "domain" messages never reach the session: they go to the domain channel only while
      // collection is on, and are dropped otherwise.
      if (msg->state() == "domain") {
        if (collectDomains && collectDomains->load()) {
          logging::infof("Received domain: %s", msg->domain());
          // Waits for the controller's collector, but never past the connection.
          proxy->DomainsChannel->send(msg->domain(), callCtx);
        }
        continue;
      }
      session->forward(msg->state());
    }
  }
  cancel();
  session->forward("off");
}

// Configs holds one VLESS client config when the record has Vless and is empty otherwise, in which
// case ConnectFirst starts no stream.
std::shared_ptr<ProxyServer> buildProxyServer(const ServerRuntime& s) {
  auto p = std::make_shared<ProxyServer>();
  p->Name = s.Name;
  p->Flag = s.Flag;
  p->VlessEnabled = s.Vless != nullptr;
  if (s.Vless)
    p->Configs.push_back(ProxyConfig{model::kProxyConfigTypeVless, model::kProxyConfigClient, s.Vless});
  p->DomainsChannel = std::make_shared<Chan<std::string>>();
  return p;
}

}  // namespace

VPNManager::VPNManager(ConnectSettings settings)
    : settings_(std::move(settings)),
      lifeScope_(withCancel(Context::background())),
      sessions_(lifeScope_.first) {}

VPNManager::~VPNManager() {
  Shutdown();
}

// Cancelling first releases blocked posts, session waits and stream calls, so that waiting for the
// tasks can finish.
void VPNManager::Shutdown() {
  lifeScope_.second();
  tasks_.wait();
}

// False when the manager's life ends before the event is taken.
bool VPNManager::post(VPNState ev) {
  return StateAdv.send(std::move(ev), life());
}

// Resolves the IPv4 endpoint first; on failure it returns the error and starts nothing. Otherwise
// it returns at once, and the outcome arrives later as posted "on"/"off" events.
Result<void> ConnectAWG(const std::shared_ptr<ServerRuntime>& server, const Context& ctx, VPNManager& manager,
                        std::shared_ptr<ServiceClient> client, bool yggConnectd,
                        const std::vector<std::string>& excludeIPv4,
                        const std::vector<std::string>& excludeIPv6) {
  auto ep = server->EndpointV4(yggConnectd, manager.settings().resolvers);
  if (ep.err) {
    logging::error("Error getting endpoint V4:", *ep.err);
    return fail(*ep.err);
  }
  velmoraserver::AWGConfiguration req;
  req.set_commands(server->IPCCommandsWithEndpoint(ep.endpoint));
  req.set_clientconfig(server->ClientConfig);
  req.set_ipv4(server->IPv4);
  req.set_ipv6(server->IPv6);
  req.set_serveripv4(ep.address);
  for (const auto& d : server->DNSList()) req.add_dnslist(d);
  for (const auto& c : excludeIPv4) req.add_excludecidripv4(c);
  for (const auto& c : excludeIPv6) req.add_excludecidripv6(c);

  // The session is keyed by the server record's address, so a later connect to the same server
  // waits until this listener has ended.
  auto session = manager.sessions().begin(server.get(), *server->State, "awg-off");
  manager.tasks().go([server, &manager, session] { awgListener(server, manager, session); });
  // The task copies ctx and the request and holds the server record alive until the stream ends.
  manager.tasks().go([server, ctx, &manager, client = std::move(client), session, req = std::move(req)] {
    awgStreamTask(ctx, manager, client, session, req);
  });
  return {};
}

Result<void> ConnectVless(const std::shared_ptr<ServerRuntime>& server, const Context& ctx,
                          VPNManager& manager, bool withSocksTun,
                          std::shared_ptr<std::atomic<bool>> collectDomains, Chan<std::string>* infoChannel,
                          std::atomic<bool>& isDisconnected, std::shared_ptr<ServiceClient> client,
                          std::function<void(int)> port, std::vector<std::string> proxyOnlyDomains,
                          bool yggConnected, std::vector<std::string> excludeIPv4,
                          std::vector<std::string> excludeIPv6) {
  // Unlike GetProxyServer, this builds the proxy even when the record has no Vless, so proxy is
  // never null here.
  InitProxyServer(*server);
  auto proxy = server->ProxyServer;
  const char* protocol = withSocksTun ? settings::kProtocolVless : settings::kProtocolProxy;
  // Only a "Proxy" connection has a collector on the other end of the domain
  // queue (the controller's recorder); a "VPN v2" stream that waited there
  // would never pass its next state on. Its names are dropped instead.
  if (withSocksTun) collectDomains = nullptr;
  auto session = manager.sessions().begin(server.get(), *server->State, "off");

  manager.tasks().go([=, &manager, &isDisconnected, client = std::move(client), port = std::move(port),
                      proxyOnlyDomains = std::move(proxyOnlyDomains), excludeIPv4 = std::move(excludeIPv4),
                      excludeIPv6 = std::move(excludeIPv6)] {
    // A failure before a stream task runs reaches the listener as "off", so
    // the controller returns to idle at once instead of at its watchdog. An
    // attempt the controller abandoned (or a client that quits) ends its
    // listener without a word instead: the controller has moved on, and an
    // "off" from here could arrive after the "on" of the attempt that
    // replaced it.
    auto [attempt, endAttempt] = withCancel(ctx);
    auto quit = manager.life().onCancel(endAttempt);
    auto noStream = [&] {
      if (attempt.done()) {
        session->end();
      } else {
        session->forward("off");
      }
    };
    if (attempt.done()) return noStream();
    // The controller sets the flag when the previous connection has gone.
    while (!isDisconnected.load()) {
      // Polls every 50 ms and gives up once the attempt is cancelled.
      if (attempt.waitFor(50ms)) return noStream();
    }
    // A failed address lookup ends like any other pre-stream failure.
    auto ip = server->GetIpv4(yggConnected, manager.settings().resolvers);
    if (!ip) return noStream();
    // ConnectFirst gets ctx rather than attempt, so its streams outlive this task.
    auto r = ConnectFirst(proxy, ctx, manager, session, *ip, withSocksTun, collectDomains, infoChannel,
                          client, proxyOnlyDomains, excludeIPv4, excludeIPv6);
    // The port is reported even when r.err is set; it is whatever ConnectFirst stored before
    // failing.
    if (port) port(r.port);
    // With no stream task started, nothing else would send "off", so noStream does it here.
    if (r.streams == 0) noStream();
  });
  manager.tasks().go(
      [server, &manager, session, protocol] { vlessListener(server, manager, session, protocol); });
  return {};
}

// Finds one free local port in 1080–2080 and starts one stream task per proxy config that has a
// Config. A context already done returns with no error and zero streams. An adaptation error
// returns early, but tasks already started keep running and stay counted: with two configs where
// the second fails, streams is 1 and err is set.
ConnectFirstResult ConnectFirst(const std::shared_ptr<ProxyServer>& proxy, const Context& ctx,
                                VPNManager& manager, std::shared_ptr<ConnectSession> state,
                                const std::string& serverIPv4, bool withSocksTun,
                                std::shared_ptr<std::atomic<bool>> collectDomains,
                                Chan<std::string>* /*infoChannel*/, std::shared_ptr<ServiceClient> client,
                                const std::vector<std::string>& proxyOnlyDomains,
                                const std::vector<std::string>& excludeIPv4,
                                const std::vector<std::string>& excludeIPv6) {
  ConnectFirstResult out;
  if (ctx.done()) {
    std::cout << "Connect: stopped by context" << std::endl;
    return out;
  }
  // The channel is recreated when missing, so a stream task can always send collected domains.
  if (!proxy->DomainsChannel) proxy->DomainsChannel = std::make_shared<Chan<std::string>>();
  auto ports = GetFindFreePorts(1080, 2080, 1);
  if (!ports) {
    out.err = ports.error();
    return out;
  }
  if (ports->empty()) {
    out.err = Error("no free ports found");
    return out;
  }
  out.port = ports->front();
  for (const auto& pc : proxy->Configs) {
    if (!pc.Config) continue;
    auto cfg = AdaptEngineConfig(*pc.Config, manager.settings().engine, out.port, serverIPv4, withSocksTun,
                                 proxyOnlyDomains, excludeIPv4, excludeIPv6);
    if (!cfg) {
      out.err = cfg.error();
      return out;
    }
    velmoraserver::VLESSConfiguration req;
    req.set_vlessconfigjson(cfg->Dump());
    req.set_serveripv4(serverIPv4);
    req.set_port(out.port);
    req.set_withsockstun(withSocksTun);
    // The collection flag is sampled once, when the request is built.
    req.set_collectdomains(collectDomains && collectDomains->load());
    req.set_dohealthcheck(true);
    for (const auto& c : excludeIPv4) req.add_excludecidripv4(c);
    for (const auto& c : excludeIPv6) req.add_excludecidripv6(c);
    ++out.streams;
    manager.tasks().go([ctx, &manager, client, state, proxy, collectDomains, req = std::move(req)] {
      vlessStreamTask(ctx, manager, client, state, proxy, collectDomains, req);
    });
  }
  return out;
}

// Builds the proxy only when the record has Vless, so the result can be null.
std::shared_ptr<ProxyServer> GetProxyServer(ServerRuntime& server) {
  if (!server.ProxyServer && server.Vless) server.ProxyServer = buildProxyServer(server);
  return server.ProxyServer;
}

void InitProxyServer(ServerRuntime& server) {
  if (!server.ProxyServer) server.ProxyServer = buildProxyServer(server);
}

// Only clears the flag; running listeners and streams are not stopped.
void Disconnect(ProxyServer& proxy) {
  proxy.Connected = false;
}

}  // namespace velmora::vpnmanager
