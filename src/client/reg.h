#pragma once
// Sign-in and server loading: the device description and hash sent at
// registration, the PIN sign-in sequence, the download of the server list and
// address ranges, its application to window, tray and address cache, the
// update check and the backend-access proxy.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/api.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "client/shared.h"
#include "dnsutils/dnsutils.h"
#include "grpcclient/client.h"
#include "gui/tray_model.h"
#include "gui/view.h"
#include "platform/platform.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/engine_config.h"

namespace velmora::client {

// The client's version number as the backend compares it.
inline constexpr double kVersionNumber = 2.802;

struct DeviceModel {
  std::string platform;
  std::string hostId;
  std::string hostName;
  std::optional<Error> err;  // the first failure; the texts are used anyway
};
DeviceModel getDeviceModel(platform::System& system);

// HMAC-SHA256 of `message` under `key`, as 64 lower-case hex digits.
std::string generateHash(const std::string& message, const std::string& key);

struct RegDev {
  std::string regDev;     // "platform:hostId:hostName:2.802"
  std::string hashCheck;  // generateHash(regDev)
  std::string hostName;
  std::optional<Error> err;
};
RegDev getRegDev(platform::System& system, const std::string& registrationHashKey);

// Makes a backend client; each makes its own backend selection.
using ApiFactory = std::function<std::shared_ptr<api::VelmoraAPI>()>;
using ShowInfoFn = std::function<void(const std::string& title, const std::string& message)>;

// The account side of the client: the sign-in sequence, server reloads and
// update checks. Tasks it starts end with `life`.
class Account {
public:
  struct Deps {
    settings::VelmoraSettings& settings;
    std::shared_ptr<platform::System> system;
    std::string registrationHashKey;
    // The mesh manager's Connected flag.
    std::function<bool()> meshConnected;
    ApiFactory newAPI;
    ShowInfoFn showInfo;
    Timings timings;
  };
  Account(Deps d, const Context& life);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The sign-in sequence: "init", registration or device query, "noreg"
  // while the device waits for its PIN to be sent, "loadingServers" once
  // linked, then "online"; "stop" after five counted failures.
  void connectToAPI(Chan<std::string>& status);
  // Downloads the server list and the address ranges. An invalid token
  // starts the session-expired message and a "forceLogout".
  Result<void> reloadServers(Chan<std::string>& status);
  // Shows the update button when the backend offers a newer version.
  void checkUpdates(gui::MainView& view, const gui::PostFn& post);

  settings::VelmoraSettings& settings() { return d_.settings; }

private:
  bool mesh() const { return d_.meshConnected && d_.meshConnected(); }
  std::string token() const;

  Deps d_;
  Context life_;
  TaskGroup tasks_;
};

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

// Starts the backend-access proxy in the service: one engine whose outbound
// per country reaches that country's backend proxy host, on a free local
// port from 2080 to 3080. Returns the port at once (0 when none was free);
// the stream runs in `tasks` until the service ends it or `life` ends. The
// hosts are looked up with `resolvers`.
Result<int> startAPIProxy(const std::shared_ptr<grpcclient::ServiceClient>& client,
                          const std::map<std::string, std::string>& backendProxyHosts,
                          const dnsutils::ResolverSettings& resolvers, const vpnmanager::FreeProxySettings& freeProxy,
                          const Context& life, TaskGroup& tasks);

}  // namespace velmora::client
