#pragma once
// `server`: the implementation of the AWG service. One record per process;
// every call gets the same record.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "grpcserver/service_base.h"
#include "grpcserver/workers.h"
#include "platform/service_files.h"

namespace velmora::grpcserver {

inline constexpr const char* kOldAppId = "com.example.Velmora";
// The largest old preferences file the service copies for a caller.
inline constexpr std::size_t kMaxPreferencesFile = 1 << 20;

struct RestartRequest {};
// The restart request queue: RestartServer writes, the host reads once and
// then closes it, so later requests are answered at once.
using RestartQueue = Chan<RestartRequest>;

// Waits for the next tick of a periodic report; false when ctx ended first.
using TickWait = std::function<bool(const Context& ctx)>;
using TickerFactory = std::function<TickWait(Clock::duration period)>;

struct ServerOptions {
  // The service token (see auth.h): every answer proves it is known, and
  // every call must carry the credential derived from it.
  std::string token;
  Workers workers;
  // The service's own configuration folder: the old application's
  // preferences are looked up under it.
  std::string serviceConfigDir;
  std::shared_ptr<RestartQueue> restartQueue;
  Clock::duration meshReportPeriod = std::chrono::seconds(10);
  TickerFactory newTicker;  // empty: real time
};

class server final : public AWGServiceBase {
public:
  explicit server(ServerOptions opts);
  ~server() override;

  grpc::ServerWriteReactor<velmoraserver::VPNStateMessage>* ConnectAWGStream(
      grpc::CallbackServerContext* ctx, const velmoraserver::AWGConfiguration* req) override;
  grpc::ServerWriteReactor<velmoraserver::VLESSStateMessage>* ConnectVLESSStream(
      grpc::CallbackServerContext* ctx, const velmoraserver::VLESSConfiguration* req) override;
  grpc::ServerUnaryReactor* RestartServer(grpc::CallbackServerContext* ctx, const velmoraserver::Empty* req,
                                          velmoraserver::Empty* resp) override;
  grpc::ServerUnaryReactor* GetToken(grpc::CallbackServerContext* ctx,
                                     const velmoraserver::GetTokenRequest* req,
                                     velmoraserver::TokenResponse* resp) override;
  grpc::ServerUnaryReactor* DeleteOldPrefs(grpc::CallbackServerContext* ctx,
                                           const velmoraserver::GetTokenRequest* req,
                                           velmoraserver::Empty* resp) override;
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* ctx, const velmoraserver::Empty* req,
                                        velmoraserver::EchoResponse* resp) override;
  grpc::ServerWriteReactor<velmoraserver::YGGStateMessage>* ConnectYggPrivate(
      grpc::CallbackServerContext* ctx, const velmoraserver::Empty* req) override;

  // Ends every open stream (its work is told to stop) and every RestartServer
  // call still waiting for the host. Used on a shutdown signal.
  void stopCalls();
  // Waits until every task started by a call has finished.
  void waitTasks();

  // The mesh node record; empty until the first ConnectYggPrivate call.
  std::shared_ptr<model::MeshNode> meshNode() const;
  // The old application's storage folder in the service's own profile.
  std::string oldPrefsFolder() const;
  // The port the host listens on, known once it is bound: callers are told
  // apart by their connection to it.
  void listeningOn(std::uint16_t port) { port_ = port; }

private:
  // Adds this process's nonce and the proof for the caller's nonce to the
  // answer, and tells whether the call carries the credential.
  bool admit(grpc::CallbackServerContext* ctx) const;
  std::shared_ptr<model::MeshNode> ensureMeshNode();
  platform::LoopbackCaller caller(grpc::CallbackServerContext* ctx) const;

  ServerOptions opts_;
  const std::string nonce_;       // fresh for each service process
  const std::string credential_;  // what callers must present
  Context callsCtx_ = Context::background();
  CancelFunc stopCalls_;
  // The tasks of all calls; a long-lived service reaps finished ones as new
  // calls start.
  TaskGroup tasks_;
  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex meshMu_;
  std::shared_ptr<model::MeshNode> mesh_;
};

}  // namespace velmora::grpcserver
