#pragma once
// The client's side of the mesh link: keeps one ConnectYggPrivate call open
// to the local service while the mesh may be used, and turns the service's
// periodic reports into `Connected` and the status text the window shows.
// The link stays down while a VPN or proxy connection is up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "grpcclient/client.h"
#include "settings/velmora_settings.h"
#include "vpnmanager/vpn_manager.h"

namespace velmora::mesh {

inline constexpr const char* kStatusMeshUp = "api:v2";
inline constexpr const char* kStatusMeshDown = "api:v1";

class YggManager {
public:
  // Not connected, no call running; the command task is started and the
  // status reads "api:v1". `settings` must outlive the manager.
  YggManager(std::shared_ptr<grpcclient::ServiceClient> client, settings::VelmoraSettings& settings);
  // Stops the command task and any running call, and joins them.
  ~YggManager();
  YggManager(const YggManager&) = delete;
  YggManager& operator=(const YggManager&) = delete;

  // The last report of the service: at least one mesh peer link is up.
  std::atomic<bool> Connected{false};
  // Read for ConnectedStatus; set by the bootstrap right after construction.
  std::atomic<vpnmanager::VPNManager*> VpnManager{nullptr};

  // Asks for the link when the settings allow the mesh; waits until the
  // command task has taken the command.
  void Connect();
  // Drops the link; waits until the command task has taken the command.
  void Disconnect();

  void updateStringStatus();
  void safeCancelConn();

  // How many calls have been opened, and whether one runs now (diagnostics
  // and tests).
  std::uint64_t callsStarted() const { return callsStarted_; }
  bool callRunning();

private:
  void init();
  void commandTask();
  void connectThrougGrpc(const Context& ctx, const CancelFunc& cancel);
  // Forgets the call with this id, unless a newer one has replaced it.
  void callEnded(std::uint64_t id);

  std::shared_ptr<grpcclient::ServiceClient> client;
  settings::VelmoraSettings& settings;
  Chan<std::string> mgmChan;

  std::mutex mu_;  // guards cancelConn, callId_ and the writes of Connected
  CancelFunc cancelConn;
  std::uint64_t callId_ = 0;

  std::atomic<std::uint64_t> callsStarted_{0};
  std::pair<Context, CancelFunc> life_;
  TaskGroup tasks_;
};

// NewYggManager as the bootstrap calls it.
std::unique_ptr<YggManager> NewYggManager(std::shared_ptr<grpcclient::ServiceClient> client,
                                          settings::VelmoraSettings& settings);

}  // namespace velmora::mesh
