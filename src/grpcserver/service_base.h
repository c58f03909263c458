#pragma once
// The AWG service with every method answering "not implemented". An
// implementation overrides what it provides; anything it leaves out answers
// status 12 with the method's own text.
#include <string>

#include "proto/velmoraserver.grpc.pb.h"

namespace velmora::grpcserver {

// A write reactor that ends its call at once with a fixed status.
template <class Msg>
class FinishedWriteReactor final : public grpc::ServerWriteReactor<Msg> {
public:
  explicit FinishedWriteReactor(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

grpc::Status notImplemented(const std::string& method);

class AWGServiceBase : public velmoraserver::AWG::CallbackService {
public:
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
};

}  // namespace velmora::grpcserver
