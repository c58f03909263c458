/*
 * Builds the signed device description, runs the sign-in sequence, downloads and applies the
 * server list, checks for updates and starts the backend-access proxy. Account and
 * ServerListApplier meet in the settings object. Account writes Token, PinCode, FirstName,
 * ServersJson and the range maps under Mu. ServerListApplier reads ServersJson and FirstName back
 * and keeps the address cache under ServerIPCacheMu. Each class waits for its own TaskGroup in its
 * destructor, so the tasks that capture this end first.
 */
#include "client/reg.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "dnsutils/dnsutils.h"
#include "i18nutil/i18n.h"
#include "vpnmanager/engine_config.h"
#include "vpnmanager/ports.h"
#include "vpnmanager/server_runtime.h"

namespace velmora::client {

using i18nutil::T;

// A failed host ID leaves hostId empty. err keeps the host ID's error, or the host name's error
// only when the ID succeeded.
DeviceModel getDeviceModel(platform::System& system) {
  DeviceModel m;
  m.platform = system.platformName();
  auto id = system.hostId();
  if (id) {
    m.hostId = *id;
  } else {
    m.err = id.error();
  }
  auto name = system.hostName();
  if (name) {
    m.hostName = *name;
  } else if (!m.err) {
    m.err = name.error();
  }
  return m;
}

// Each MAC byte becomes two hex digits, high nibble first: 0xA7 gives "a7". SHA-256's 32 bytes
// give 64 characters.
std::string generateHash(const std::string& message, const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 0xf];
  }
  return out;
}

// The parts are colon-joined even when some are empty, e.g. "linux::pc:2.802" after a failed host
// ID, and that exact string is signed. A description error is passed on and does not stop the
// result.
RegDev getRegDev(platform::System& system, const std::string& registrationHashKey) {
  auto m = getDeviceModel(system);
  RegDev r;
  r.regDev = sformat("%s:%s:%s:%v", m.platform, m.hostId, m.hostName, kVersionNumber);
  r.hashCheck = generateHash(r.regDev, registrationHashKey);
  r.hostName = m.hostName;
  r.err = m.err;
  return r;
}

// ---------------------------------------------------------------- account

Account::Account(Deps d, const Context& life) : d_(std::move(d)), life_(life) {}

Account::~Account() {
  tasks_.wait();
}

std::string Account::token() const {
  std::lock_guard lk(d_.settings.Mu);
  return d_.settings.Token;
}

// One step runs per tick. init queries or registers depending on the stored token, noreg polls
// until a customer is linked, and loadingServers sends "online" and returns. A status send that
// cannot complete ends the sequence.
void Account::connectToAPI(Chan<std::string>& status) {
  auto& s = d_.settings;
  if (!status.send("init", life_)) return;
  auto api = d_.newAPI();
  auto dev = getRegDev(*d_.system, d_.registrationHashKey);
  if (dev.err) logging::errorf("device description: %v", *dev.err);
  {
    std::lock_guard lk(s.Mu);
    s.DeviceName = dev.hostName;
  }
  s.SavePreferences();

  enum class Step { init, noreg, loadingServers } stateSelector = Step::init;
  // Only failed backend calls count; unlinked polls and re-registration after an empty answer do
  // not.
  int failClounter = 0;
  // A failed step waits before the next one; false when the client quits meanwhile.
  auto retryLater = [&] { return !life_.waitFor(d_.timings.signInRetry); };
  Ticker ticker(d_.timings.signInTick);
  while (ticker.wait(life_)) {
    // Checked at each tick, so the tick after the fifth counted failure sends "stop" instead of
    // calling again.
    if (failClounter >= 5) {
      status.send("stop", life_);
      return;
    }
    switch (stateSelector) {
      case Step::init: {
        std::string pin;
        float customer = 0;
        if (std::string tok = token(); !tok.empty()) {
          auto info = api->GetDeviceInfo(tok, mesh());
          if (info.err) {
            logging::debugf("sign-in: device query failed: %v", *info.err);
            // A quit during the wait returns with the stored token untouched.
            if (!retryLater()) return;
            std::lock_guard lk(s.Mu);
            s.Token.clear();  // the next step registers anew; saved with it
            ++failClounter;
            break;
          }
          pin = info.value.pin;
          // Only the device query sets customer, so a fresh registration ends in noreg or another
          // registration.
          customer = info.value.customer.id;
        } else {
          auto reg = api->RegTrhoghAPI(dev.regDev, dev.hashCheck, mesh());
          {
            std::lock_guard lk(s.Mu);
            s.Token = reg.value.token;
          }
          if (reg.err) {
            logging::debugf("sign-in: registration failed: %v", *reg.err);
            if (!retryLater()) return;
            ++failClounter;
            break;
          }
          pin = reg.value.pin;
        }
        // Neither PIN nor customer drops the token and stays in init. A PIN without a customer
        // goes to noreg, and a customer above zero goes to loadingServers. A negative id matches
        // no branch, so init simply runs again.
        if (pin.empty() && customer == 0) {
          // A token without a PIN cannot be linked: register again, uncounted.
          {
            std::lock_guard lk(s.Mu);
            s.Token.clear();
          }
          s.SavePreferences();
        } else if (!pin.empty() && customer == 0) {
          // The PIN is in place before the window can ask for it.
          {
            std::lock_guard lk(s.Mu);
            s.PinCode = pin;
          }
          if (!status.send("noreg", life_)) return;
          s.SavePreferences();
          stateSelector = Step::noreg;
        } else if (customer > 0) {
          if (!status.send("loadingServers", life_)) return;
          s.SavePreferences();
          stateSelector = Step::loadingServers;
        }
        break;
      }
      case Step::noreg: {
        auto info = api->GetDeviceInfo(token(), mesh());
        if (!info.err && info.value.customer.id > 0) {
          {
            std::lock_guard lk(s.Mu);
            // ServerListApplier later shows this name in the account label.
            s.FirstName = info.value.customer.first_name;
          }
          s.SavePreferences();
          {
            std::lock_guard lk(s.Mu);
            s.PinCode.clear();  // saved with the next save
          }
          if (!status.send("loadingServers", life_)) return;
          stateSelector = Step::loadingServers;
          break;
        }
        // Not linked yet (polled uncounted) or the query failed (counted).
        if (info.err) logging::debugf("sign-in: device query failed: %v", *info.err);
        if (!retryLater()) return;
        if (info.err) ++failClounter;
        break;
      }
      case Step::loadingServers:
        status.send("online", life_);
        return;
    }
  }
}

// Only an invalid token fails at once; other download failures keep the stored list if there is
// one.
Result<void> Account::reloadServers(Chan<std::string>& status) {
  auto& s = d_.settings;
  auto api = d_.newAPI();
  const std::string tok = token();
  auto doc = api->GetAWGTunnels(tok, mesh());
  if (doc.err && doc.err->is(api::ErrInvalidDeviceToken())) {
    logging::error("Invalid device token, forcing logout from reloadServers");
    // From a task of its own: the controller loop that called us is the reader.
    tasks_.go([this, &status] {
      if (d_.showInfo) d_.showInfo(T("sessionExpiredTitle"), T("sessionExpiredMsg"));
      status.send("forceLogout", life_);
    });
    return fail(api::ErrInvalidDeviceToken());
  }
  if (doc.err) {
    logging::error("Could not get servers:", *doc.err);
    std::lock_guard lk(s.Mu);
    if (s.ServersJson.empty()) return fail(*doc.err);
  } else {
    {
      std::lock_guard lk(s.Mu);
      s.ServersJson = doc.value;
    }
    s.SavePreferences();
  }
  // A failed range download stores an empty map, not the previous one.
  auto v4 = api->GetRuCidrIPv4(tok, mesh());
  if (!v4) logging::errorf("Could not get RuCidrIPv4, details: %v", v4.error());
  auto v6 = api->GetRuCidrIPv6(tok, mesh());
  if (!v6) logging::errorf("Could not get RuCidrIPv6, details: %v", v6.error());
  std::lock_guard lk(s.Mu);
  s.RuCidrIPv4 = v4 ? *v4 : api::CidrMap{};
  s.RuCidrIPv6 = v6 ? *v6 : api::CidrMap{};
  return {};
}

void Account::checkUpdates(gui::MainView& view, const gui::PostFn& post) {
  auto api = d_.newAPI();
  auto u = api->GetUpdates(token(), mesh());
  if (u.err) {
    logging::error("Error checking for updates:", *u.err);
    return;
  }
  // Both as 32-bit numbers: 2.802 must not count as newer than itself.
  if (u.value.version > static_cast<float>(kVersionNumber)) {
    gui::MainView* v = &view;
    // Only the view's address goes into the post, so the view must outlive the posted call.
    post([v, url = u.value.url] { v->ShowUpdate(url); });
  }
}

// ---------------------------------------------------------------- server list

ServerListApplier::ServerListApplier(Deps d, const Context& life) : d_(std::move(d)), life_(life) {}

ServerListApplier::~ServerListApplier() {
  tasks_.wait();
}

// The label is posted before the parse is checked, so a bad document still shows it with
// subscription 0: first name "X" gives "X #0".
bool ServerListApplier::operator()() {
  auto& s = d_.settings;
  std::string doc, firstName;
  {
    std::lock_guard lk(s.Mu);
    doc = s.ServersJson;
    firstName = s.FirstName;
  }
  auto parsed = api::ParseVPNJSONNew(doc);
  int subscription = parsed ? parsed->second : 0;
  gui::MainView* v = &d_.view;
  d_.post([v, name = sformat("%s #%d", firstName, subscription)] { v->SetAccountName(name); });
  if (!parsed) {
    d_.book.clearList();
    stdlog::println("ERROR: Could not parse VPN JSON:", parsed.error());
    return false;
  }

  vpnmanager::ServerList servers;
  {
    // The cache lock spans the whole build, so a running refresh task cannot change entries
    // midway.
    std::lock_guard lk(s.ServerIPCacheMu);
    for (std::size_t i = 0; i < parsed->first.size(); ++i) {
      auto& server =
          *servers.emplace_back(std::make_shared<vpnmanager::ServerRuntime>(std::move(*parsed->first[i])));
      if (auto it = s.ServerIPCache.find(server.Domain());
          it != s.ServerIPCache.end() && !it->second.empty()) {
        server.SetServerIPv4(it->second);
      }
      // Ids are list positions 0 to n-1. The click handler keeps the id and a copy of post, not
      // the server.
      server.Id = static_cast<int>(i);
      gui::PostFn post = d_.post;
      server.OnClick = [v, post, id = server.Id] { post([v, id] { v->SelectServer(id); }); };
    }
  }
  d_.book.replace(servers);
  d_.tray.updateServers(vpnmanager::Records(servers));
  refreshAddresses(servers);
  return true;
}

void ServerListApplier::refreshAddresses(const vpnmanager::ServerList& servers) {
  // The task copies the list of shared pointers, so its servers stay alive if the book is replaced
  // meanwhile.
  tasks_.go([this, servers] {
    auto& s = d_.settings;
    bool changed = false;
    for (const auto& server : servers) {
      if (life_.done()) return;
      auto ip = server->GetIpv4(d_.meshConnected && d_.meshConnected(), d_.resolvers);
      // A failed or empty lookup keeps the old cache entry.
      if (!ip || ip->empty()) continue;
      std::lock_guard lk(s.ServerIPCacheMu);
      // Servers on one host share its entry.
      auto& cached = s.ServerIPCache[server->Domain()];
      if (cached != *ip) {
        cached = *ip;
        changed = true;
      }
    }
    // One save per pass, and none when every address matched.
    if (changed) s.SavePreferences();
  });
}

// ---------------------------------------------------------------- backend-access proxy

Result<int> startAPIProxy(const std::shared_ptr<grpcclient::ServiceClient>& client,
                          const std::map<std::string, std::string>& backendProxyHosts,
                          const dnsutils::ResolverSettings& resolvers,
                          const vpnmanager::FreeProxySettings& freeProxy, const Context& life,
                          TaskGroup& tasks) {
  // A host whose lookup fails or returns nothing is left out, so the config may cover fewer
  // countries than given.
  std::map<std::string, std::string> countries;
  {
    ScopedContext budget(life, 5s);  // for all lookups together
    for (const auto& [country, host] : backendProxyHosts) {
      auto addrs = dnsutils::GetDNSRecords(budget.ctx(), resolvers, host, dnsutils::TypeA);
      if (!addrs) {
        logging::errorf("error getting IPv4 from domain %s: %v", host, addrs.error());
        continue;
      }
      if (addrs->empty()) {
        logging::error("No IPv4 address found for domain:", host);
        continue;
      }
      countries[country] = addrs->front();
    }
  }
  // A port search error fails the call; no free port returns 0 and starts no stream.
  auto ports = vpnmanager::GetFindFreePorts(2080, 3080, 1);
  if (!ports) return fail(ports.error());
  if (ports->empty()) {
    logging::error("no free ports found");
    return 0;
  }
  const int port = ports->front();
  velmoraserver::VLESSConfiguration req;
  req.set_vlessconfigjson(vpnmanager::GetFreeProxyConfig(countries, port, freeProxy).Dump());
  req.set_port(port);
  req.set_withsockstun(false);
  req.set_collectdomains(false);
  req.set_dohealthcheck(false);
  tasks.go([client, life, req = std::move(req)] {
    ScopedContext call(life);
    auto stream = client->ConnectVLESSStream(call.ctx(), req);
    for (;;) {
      // Received messages are ignored, and the loop only waits for the end. A clean end is silent,
      // UNAVAILABLE is logged as an error, and other codes as a warning.
      auto msg = stream->recv();
      if (msg) continue;
      const auto& st = stream->status();
      if (st.ok()) break;
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
        logging::errorf("Setup api proxy streamState failed: %v", grpcclient::callError(st));
      } else {
        logging::warningf("Receive failed: %v", grpcclient::callError(st));
      }
      break;
    }
  });
  // Returned before the stream is set up, so the port does not yet mean the proxy listens.
  return port;
}

}  // namespace velmora::client
