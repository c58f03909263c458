/*
 * Gives every AWG method a default answer of UNIMPLEMENTED whose message names the method. Unary
 * methods finish gRPC's default reactor before returning. Streaming methods return a
 * FinishedWriteReactor made with new, which finishes in its constructor and deletes itself in
 * OnDone, so no caller frees it. An implementation such as `server` overrides only what it
 * provides.
 */
#include "grpcserver/service_base.h"

namespace velmora::grpcserver {

namespace vs = velmoraserver;

// For example, notImplemented("HealthCheck") gives UNIMPLEMENTED with the message "method
// HealthCheck not implemented".
grpc::Status notImplemented(const std::string& method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + method + " not implemented");
}

namespace {
// The default reactor belongs to the call, and finishing it here ends the call before the method
// returns.
grpc::ServerUnaryReactor* unaryNotImplemented(grpc::CallbackServerContext* ctx, const std::string& method) {
  auto* r = ctx->DefaultReactor();
  r->Finish(notImplemented(method));
  return r;
}
}  // namespace

grpc::ServerWriteReactor<vs::VPNStateMessage>* AWGServiceBase::ConnectAWGStream(grpc::CallbackServerContext*,
                                                                                const vs::AWGConfiguration*) {
  // The raw pointer does not leak: the reactor deletes itself once gRPC calls OnDone.
  return new FinishedWriteReactor<vs::VPNStateMessage>(notImplemented("ConnectAWGStream"));
}

grpc::ServerWriteReactor<vs::VLESSStateMessage>* AWGServiceBase::ConnectVLESSStream(
    grpc::CallbackServerContext*, const vs::VLESSConfiguration*) {
  return new FinishedWriteReactor<vs::VLESSStateMessage>(notImplemented("ConnectVLESSStream"));
}

grpc::ServerUnaryReactor* AWGServiceBase::RestartServer(grpc::CallbackServerContext* ctx, const vs::Empty*,
                                                        vs::Empty*) {
  return unaryNotImplemented(ctx, "RestartServer");
}

grpc::ServerUnaryReactor* AWGServiceBase::GetToken(grpc::CallbackServerContext* ctx,
                                                   const vs::GetTokenRequest*, vs::TokenResponse*) {
  return unaryNotImplemented(ctx, "GetToken");
}

grpc::ServerUnaryReactor* AWGServiceBase::DeleteOldPrefs(grpc::CallbackServerContext* ctx,
                                                         const vs::GetTokenRequest*, vs::Empty*) {
  return unaryNotImplemented(ctx, "DeleteOldPrefs");
}

grpc::ServerUnaryReactor* AWGServiceBase::HealthCheck(grpc::CallbackServerContext* ctx, const vs::Empty*,
                                                      vs::EchoResponse*) {
  return unaryNotImplemented(ctx, "HealthCheck");
}

grpc::ServerWriteReactor<vs::YGGStateMessage>* AWGServiceBase::ConnectYggPrivate(grpc::CallbackServerContext*,
                                                                                 const vs::Empty*) {
  return new FinishedWriteReactor<vs::YGGStateMessage>(notImplemented("ConnectYggPrivate"));
}

}  // namespace velmora::grpcserver
