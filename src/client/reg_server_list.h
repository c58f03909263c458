#pragma once
// The server list as the backend sent it, applied to window, tray and the
// address cache.
#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/sync.h"
#include "client/shared.h"
#include "dnsutils/dnsutils.h"
#include "gui/tray_model.h"
#include "gui/view.h"
#include "settings/velmora_settings.h"

namespace velmora::client {

// applyParsedServers: decodes the settings' ServersJson into the server
// book, labels the account, fills the tray and refreshes the address cache
// in a task of its own.
class ServerListApplier {
public:
  struct Deps {
    settings::VelmoraSettings& settings;
    ServerBook& book;
    gui::MainView& view;
    gui::PostFn post;
    gui::TrayManager& tray;
    std::function<bool()> meshConnected;
    dnsutils::ResolverSettings resolvers;  // for the servers' addresses
  };
  ServerListApplier(Deps d, const Context& life);
  ~ServerListApplier();
  ServerListApplier(const ServerListApplier&) = delete;
  ServerListApplier& operator=(const ServerListApplier&) = delete;

  // False when the stored document does not decode (the list is then empty).
  bool operator()();
  // Address refresh tasks still running (tests).
  std::size_t refreshing() const { return tasks_.running(); }

private:
  void refreshAddresses(const vpnmanager::ServerList& servers);

  Deps d_;
  Context life_;
  TaskGroup tasks_;
};

}  // namespace velmora::client
