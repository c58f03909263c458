/*
 * Implements the local service client: one channel and stub under mu_, plus a token read from
 * tokenPath_ and sent as a bearer value on each call. Unary calls go through unary(), which builds
 * each call with newCall. It retries once when an Unauthenticated answer comes and re-reading the
 * token file finds a different token, and it replaces the channel after Unavailable. Stream calls
 * go through stream(), which hands the open call to a StreamReader; the reader's end callback does
 * the same token refresh and channel reset, without a retry. After close(), both paths answer
 * Unavailable without calling.
 */
#include "grpcserver/client.h"

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "grpcserver/auth.h"
#include "platform/service_files.h"

namespace velmora::grpcserver {

namespace vs = velmoraserver;

std::string statusCodeName(grpc::StatusCode c) {
  // Indexed by the numeric gRPC code: UNAUTHENTICATED, 16, gives "Unauthenticated"; a value
  // outside the table, such as 20, gives "Code(20)".
  static const char* names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int i = static_cast<int>(c);
  if (i >= 0 && i < static_cast<int>(std::size(names))) return names[i];
  return sformat("Code(%d)", i);
}

Error callError(const grpc::Status& s) {
  // For example, "rpc error: code = Unavailable desc = client closed".
  return Error(sformat("rpc error: code = %s desc = %s", statusCodeName(s.error_code()), s.error_message()));
}

Result<std::shared_ptr<ServiceClient>> ServiceClient::create(const std::string& target,
                                                             std::string tokenPath) {
  // The channel has no transport security; the bearer metadata added in newCall is what the
  // service checks.
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!ch) return fail(errorf("grpc: cannot create a channel to %s", target));
  // The constructor is private, so make_shared cannot reach it. A shared_ptr is needed for
  // weak_from_this in stream().
  return std::shared_ptr<ServiceClient>(new ServiceClient(target, std::move(ch), std::move(tokenPath)));
}

ServiceClient::ServiceClient(std::string target, std::shared_ptr<grpc::Channel> ch, std::string tokenPath)
    : target_(std::move(target)),
      tokenPath_(std::move(tokenPath)),
      channel_(std::move(ch)),
      stub_(vs::AWG::NewStub(channel_)) {
  // A missing or unreadable file leaves token_ empty, and calls then carry no authorization.
  refreshToken();
}

bool ServiceClient::refreshToken() {
  // Read outside the lock. A failed read counts as an empty token, so a file that vanished reports
  // a change.
  auto t = readServiceToken(tokenPath_);
  std::lock_guard lk(mu_);
  std::string next = t ? *t : std::string();
  bool changed = next != token_;
  token_ = std::move(next);
  return changed;
}

std::unique_ptr<grpc::ClientContext> ServiceClient::newCall(const Context& ctx, CancelRegistration& reg) {
  auto call = std::make_unique<grpc::ClientContext>();
  {
    std::lock_guard lk(mu_);
    if (!token_.empty()) call->AddMetadata(kAuthorizationKey, bearerValue(token_));
  }
  // Moves the remaining time from Clock onto system_clock. With 2 s left, the deadline is system
  // now plus 2 s; a passed deadline gives a past one.
  if (auto d = ctx.deadline()) {
    auto left = *d - Clock::now();
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  grpc::ClientContext* raw = call.get();
  // The callback holds the raw pointer, so the registration must end before the ClientContext
  // dies. unary declares call before reg, and StreamReader declares call_ before reg_, so the
  // registration is destroyed first.
  reg = ctx.onCancel([raw] { raw->TryCancel(); });
  return call;
}

void ServiceClient::resetChannel() {
  std::lock_guard lk(mu_);
  // A closed client stays closed; calls already running keep the old stub through their own
  // shared_ptr copy.
  if (!channel_) return;  // closed
  channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  stub_ = vs::AWG::NewStub(channel_);
}

void ServiceClient::close() {
  std::lock_guard lk(mu_);
  stub_.reset();
  channel_.reset();
}

template <class Fn>
grpc::Status ServiceClient::unary(const Context& ctx, Fn&& fn) {
  std::shared_ptr<vs::AWG::Stub> stub;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock so a concurrent resetChannel or close cannot free the stub mid-call.
    stub = stub_;
  }
  if (!stub) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "client closed");
  // Only attempt 0 may continue, so at most two calls are made, both on the same stub.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<grpc::ClientContext> call;
    CancelRegistration reg;
    call = newCall(ctx, reg);
    grpc::Status s = fn(*stub, call.get());
    // The service may have been replaced and made a new token: read it again
    // and retry once when it changed.
    if (s.error_code() == grpc::StatusCode::UNAUTHENTICATED && attempt == 0 && refreshToken()) continue;
    // The call still fails, but the next one gets a fresh channel.
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE) resetChannel();
    return s;
  }
}

Result<std::string> ServiceClient::HealthCheck(const Context& ctx) {
  vs::EchoResponse resp;
  auto s = unary(
      ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.HealthCheck(c, vs::Empty(), &resp); });
  if (!s.ok()) return fail(callError(s));
  return resp.status();
}

Result<void> ServiceClient::RestartServer(const Context& ctx) {
  vs::Empty resp;
  auto s = unary(ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) {
    return st.RestartServer(c, vs::Empty(), &resp);
  });
  if (!s.ok()) return fail(callError(s));
  return {};
}

Result<std::string> ServiceClient::GetToken(const Context& ctx, const vs::GetTokenRequest& req) {
  vs::TokenResponse resp;
  auto s = unary(ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.GetToken(c, req, &resp); });
  if (!s.ok()) return fail(callError(s));
  return resp.token();
}

Result<void> ServiceClient::DeleteOldPrefs(const Context& ctx, const vs::GetTokenRequest& req) {
  vs::Empty resp;
  auto s =
      unary(ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.DeleteOldPrefs(c, req, &resp); });
  if (!s.ok()) return fail(callError(s));
  return {};
}

template <class Msg, class Open>
std::unique_ptr<StreamReader<Msg>> ServiceClient::stream(const Context& ctx, Open&& open) {
  auto r = std::make_unique<StreamReader<Msg>>();
  std::shared_ptr<vs::AWG::Stub> stub;
  {
    std::lock_guard lk(mu_);
    stub = stub_;
  }
  // A closed client hands back a reader that has already ended with Unavailable. recv returns
  // empty at once, and no end callback runs.
  if (!stub) {
    r->ended_ = true;
    r->status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "client closed");
    return r;
  }
  r->call_ = newCall(ctx, r->reg_);
  // Starts the call; the reader keeps call_ alive for as long as reader_ uses it.
  r->reader_ = open(*stub, r->call_.get());
  // A refused stream makes the next call use whatever token the service
  // left since.
  std::weak_ptr<ServiceClient> self = weak_from_this();
  r->onEnd_ = [self](const grpc::Status& s) {
    auto c = self.lock();
    // The result is ignored; the caller must open a new stream to use the new token.
    if (c && s.error_code() == grpc::StatusCode::UNAUTHENTICATED) c->refreshToken();
    if (c && s.error_code() == grpc::StatusCode::UNAVAILABLE) c->resetChannel();
  };
  return r;
}

std::unique_ptr<StreamReader<vs::VPNStateMessage>> ServiceClient::ConnectAWGStream(
    const Context& ctx, const vs::AWGConfiguration& req) {
  return stream<vs::VPNStateMessage>(
      ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.ConnectAWGStream(c, req); });
}

std::unique_ptr<StreamReader<vs::VLESSStateMessage>> ServiceClient::ConnectVLESSStream(
    const Context& ctx, const vs::VLESSConfiguration& req) {
  return stream<vs::VLESSStateMessage>(
      ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.ConnectVLESSStream(c, req); });
}

std::unique_ptr<StreamReader<vs::YGGStateMessage>> ServiceClient::ConnectYggPrivate(const Context& ctx) {
  return stream<vs::YGGStateMessage>(
      ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.ConnectYggPrivate(c, vs::Empty()); });
}

Result<std::shared_ptr<ServiceClient>> connectLocalService(int port) {
  std::string tokenPath;
  // Without a config folder the path stays empty, the read fails, and calls go without a token.
  if (auto dir = platform::launchingUserConfigDir()) tokenPath = serviceTokenPath(*dir);
  // Dials "localhost", not a literal address.
  return ServiceClient::create(sformat("localhost:%d", port), tokenPath);
}

}  // namespace velmora::grpcserver
