#pragma once
// The client's dealings with the backend for its account.
#include <functional>
#include <memory>
#include <string>

#include "api/api.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "client/shared.h"
#include "gui/view.h"
#include "platform/platform.h"
#include "settings/velmora_settings.h"

namespace velmora::client {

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

}  // namespace velmora::client
