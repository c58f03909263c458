#pragma once
// `server`: the implementation of the AWG service. One record per process;
// every call gets the same record. Its methods live by job: the streaming
// ones in streams.cpp, GetToken and DeleteOldPrefs in
// preference_migration.cpp, the rest in server.cpp; each call is first
// admitted (admission.h).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "grpcserver/admission.h"
#include "grpcserver/service_base.h"
#include "grpcserver/workers.h"
#include "preferences/old_app.h"

namespace velmora::grpcserver {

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
  void listeningOn(std::uint16_t port) { admission_.listeningOn(port); }

private:
  std::shared_ptr<model::MeshNode> ensureMeshNode();

  ServerOptions opts_;
  Admission admission_;
  Context callsCtx_ = Context::background();
  CancelFunc stopCalls_;
  // The tasks of all calls; a long-lived service reaps finished ones as new
  // calls start.
  TaskGroup tasks_;
  mutable std::mutex meshMu_;
  std::shared_ptr<model::MeshNode> mesh_;
};

}  // namespace velmora::grpcserver
