/*
 * Turns the stored server document into runtime servers for the book and tray, and seeds their
 * addresses from the settings' address cache. It then resolves fresh addresses in a background
 * task and writes changes back to that cache, which the next build reads.
 */
#include "client/reg_server_list.h"

#include "api/api.h"
#include "base/format.h"
#include "base/log.h"
#include "vpnmanager/server_runtime.h"

namespace velmora::client {

ServerListApplier::ServerListApplier(Deps d, const Context& life) : d_(std::move(d)), life_(life) {}

ServerListApplier::~ServerListApplier() {
  tasks_.wait();
}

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
  // Posted even when parsing fails, then with subscription 0.
  d_.post([v, name = sformat("%s #%d", firstName, subscription)] { v->SetAccountName(name); });
  if (!parsed) {
    d_.book.clearList();
    stdlog::println("ERROR: Could not parse VPN JSON:", parsed.error());
    return false;
  }

  vpnmanager::ServerList servers;
  {
    std::lock_guard lk(s.ServerIPCacheMu);
    for (std::size_t i = 0; i < parsed->first.size(); ++i) {
      auto& server =
          *servers.emplace_back(std::make_shared<vpnmanager::ServerRuntime>(std::move(*parsed->first[i])));
      if (auto it = s.ServerIPCache.find(server.Domain());
          it != s.ServerIPCache.end() && !it->second.empty()) {
        server.SetServerIPv4(it->second);
      }
      // The id is the list index, which the click handler passes to SelectServer.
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
  // Copies the shared pointers, so the servers live as long as the task.
  tasks_.go([this, servers] {
    auto& s = d_.settings;
    bool changed = false;
    for (const auto& server : servers) {
      // A quit stops between servers and skips the save.
      if (life_.done()) return;
      auto ip = server->GetIpv4(d_.meshConnected && d_.meshConnected(), d_.resolvers);
      // A failed or empty lookup keeps the cached entry.
      if (!ip || ip->empty()) continue;
      std::lock_guard lk(s.ServerIPCacheMu);
      // Servers on one host share its entry.
      auto& cached = s.ServerIPCache[server->Domain()];
      if (cached != *ip) {
        cached = *ip;
        changed = true;
      }
    }
    // Saved once, and only when some entry changed.
    if (changed) s.SavePreferences();
  });
}

}  // namespace velmora::client
