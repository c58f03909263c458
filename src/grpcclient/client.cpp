/*
 * Talks to the local service over an insecure gRPC channel and trusts an answer only when it
 * proves knowledge of a token from the token files. Each call carries a fresh client nonce.
 * proven() checks the service's HMAC over that nonce and the service nonce, and for a new service
 * nonce derives the credential later calls send. unary() retries once when a refusal brought a new
 * credential. Streams open only after a proven HealthCheck. mu_ guards tokens, credential, channel
 * and stub; resetChannel replaces the channel and stub after UNAVAILABLE.
 */
#include "grpcclient/client.h"

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "grpcclient/auth.h"

namespace velmora::grpcclient {

namespace vs = velmoraserver;

// The names are indexed by the gRPC code number, 0 to 16, and any other number prints as Code(n).
std::string statusCodeName(grpc::StatusCode c) {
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
  return Error(sformat("rpc error: code = %s desc = %s", statusCodeName(s.error_code()), s.error_message()));
}

grpc::Status unprovenService() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "the service did not prove that it knows the service token");
}

// UNAVAILABLE, CANCELLED and DEADLINE_EXCEEDED are treated as transport or local outcomes. Only
// the other codes are taken as the peer's answer and replaced by unprovenService, so a dead port
// still reports UNAVAILABLE.
bool fromPeer(const grpc::Status& s) {
  auto c = s.error_code();
  return c != grpc::StatusCode::UNAVAILABLE && c != grpc::StatusCode::CANCELLED &&
         c != grpc::StatusCode::DEADLINE_EXCEEDED;
}

namespace {

// Returns the first value under key, or "" when the key is absent.
std::string firstValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const char* key) {
  auto it = md.find(key);
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

Result<std::shared_ptr<ServiceClient>> ServiceClient::create(const std::string& target,
                                                             std::vector<std::string> tokenFiles) {
  // The channel has no transport security; trust comes only from the proof checks below.
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!ch) return fail(errorf("grpc: cannot create a channel to %s", target));
  // Held by shared_ptr because stream() relies on weak_from_this.
  return std::shared_ptr<ServiceClient>(new ServiceClient(target, std::move(ch), std::move(tokenFiles)));
}

ServiceClient::ServiceClient(std::string target, std::shared_ptr<grpc::Channel> ch,
                             std::vector<std::string> tokenFiles)
    : target_(std::move(target)),
      tokenFiles_(std::move(tokenFiles)),
      channel_(std::move(ch)),
      stub_(vs::AWG::NewStub(channel_)) {
  // Tokens are read at construction. Missing or invalid files are skipped silently and read again
  // in proven()'s second pass.
  loadTokens();
}

void ServiceClient::loadTokens() {
  std::vector<std::string> tokens;
  for (const auto& f : tokenFiles_) {
    if (auto t = readServiceToken(f)) tokens.push_back(std::move(*t));
  }
  std::lock_guard lk(mu_);
  tokens_ = std::move(tokens);
}

std::string ServiceClient::credential() const {
  std::lock_guard lk(mu_);
  return credential_;
}

void ServiceClient::prepare(grpc::ClientContext& call, const Context& ctx, CancelRegistration& reg,
                            const std::string& nonce) {
  // The nonce goes on every call. The credential is sent only once one is known, so the first call
  // to a service process carries no authorization.
  call.AddMetadata(kClientNonceKey, nonce);
  if (auto c = credential(); !c.empty()) call.AddMetadata(kAuthorizationKey, c);
  if (auto d = ctx.deadline()) {
    // The remaining time on Clock becomes a system_clock deadline, the clock gRPC takes. A
    // deadline already passed gives a negative remainder and a deadline in the past.
    auto left = *d - Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  grpc::ClientContext* raw = &call;
  // Cancelling ctx cancels the call through a raw pointer, so the caller must keep call alive
  // longer than reg.
  reg = ctx.onCancel([raw] { raw->TryCancel(); });
}

bool ServiceClient::proven(const grpc::ClientContext& call, const std::string& nonce, bool finished) {
  // Proof is looked for in the initial metadata first, and in the trailing metadata only once the
  // call is finished. This covers calls that end without sending headers.
  std::string serviceNonce = firstValue(call.GetServerInitialMetadata(), kServiceNonceKey);
  std::string proof = firstValue(call.GetServerInitialMetadata(), kServiceProofKey);
  if (proof.empty() && finished) {
    serviceNonce = firstValue(call.GetServerTrailingMetadata(), kServiceNonceKey);
    proof = firstValue(call.GetServerTrailingMetadata(), kServiceProofKey);
  }
  if (nonce.empty() || !isNonce(serviceNonce) || proof.empty()) return false;
  // Two passes at most: the cached tokens, then the files re-read once.
  for (int pass = 0; pass < 2; ++pass) {
    // A token file written since (the client made its token after this
    // client was created) is read once more before giving up.
    if (pass == 1) loadTokens();
    std::lock_guard lk(mu_);
    for (const auto& t : tokens_) {
      if (!sameSecret(serviceProof(t, nonce, serviceNonce), proof)) continue;
      // The credential is recomputed only when the service nonce changes, that is, when the proof
      // comes from a different service process.
      if (serviceNonce != serviceNonce_) {
        serviceNonce_ = serviceNonce;
        credential_ = clientCredential(t, serviceNonce);
      }
      return true;
    }
  }
  return false;
}

void ServiceClient::resetChannel() {
  std::lock_guard lk(mu_);
  // After close() the channel is null, and resetChannel does not reopen it.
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
  // The stub is copied under the lock, so a concurrent close() or resetChannel cannot destroy it
  // mid-call.
  std::shared_ptr<vs::AWG::Stub> stub;
  {
    std::lock_guard lk(mu_);
    stub = stub_;
  }
  if (!stub) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "client closed");
  for (int attempt = 0;; ++attempt) {
    const std::string sent = credential();
    const std::string nonce = newNonce();
    // The call is declared before the registration that may cancel it from
    // another thread, so the registration ends first.
    grpc::ClientContext call;
    CancelRegistration reg;
    prepare(call, ctx, reg, nonce);
    grpc::Status s = fn(*stub, &call);
    // The channel is reset even when proof fails, so the next call starts on a fresh channel.
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE) resetChannel();
    if (!proven(call, nonce, true)) {
      // Without proof, a transport or local status is passed through, but any peer status becomes
      // UNAUTHENTICATED.
      return fromPeer(s) ? unprovenService() : s;
    }
    // The first call to a service process, or one that replaced the last:
    // refused, but now with the credential for it, once more.
    if (s.error_code() == grpc::StatusCode::UNAUTHENTICATED && attempt == 0 && credential() != sent) continue;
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
  // A reader is always returned; a failure shows as a reader already ended with its status.
  auto r = std::make_unique<StreamReader<Msg>>();
  // The request goes out with the call, before any answer: first make sure
  // that what listens on the port right now is the service.
  vs::EchoResponse echo;
  // Going through unary() also proves the service and learns the credential before the streaming
  // request is sent.
  grpc::Status checked = unary(
      ctx, [&](vs::AWG::Stub& st, grpc::ClientContext* c) { return st.HealthCheck(c, vs::Empty(), &echo); });
  std::shared_ptr<vs::AWG::Stub> stub;
  {
    std::lock_guard lk(mu_);
    stub = stub_;
  }
  if (!checked.ok() || !stub) {
    r->ended_ = true;
    // A null stub means close() ran, and that is reported even if the health check itself
    // succeeded.
    r->status_ = stub ? checked : grpc::Status(grpc::StatusCode::UNAVAILABLE, "client closed");
    return r;
  }
  const std::string nonce = newNonce();
  r->call_ = std::make_unique<grpc::ClientContext>();
  prepare(*r->call_, ctx, r->reg_, nonce);
  r->reader_ = open(*stub, r->call_.get());
  // The reader may outlive the client. It holds only a weak pointer, so after the client is gone
  // its proof check fails and onEnd does nothing.
  std::weak_ptr<ServiceClient> self = weak_from_this();
  r->proof_ = [self, nonce](const grpc::ClientContext& call, bool finished) {
    auto c = self.lock();
    return c && c->proven(call, nonce, finished);
  };
  r->onEnd_ = [self](const grpc::Status& s) {
    auto c = self.lock();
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

// The target is kServiceAddress joined with the port, e.g. "<address>:8080" for port 8080.
Result<std::shared_ptr<ServiceClient>> connectLocalService(int port, std::vector<std::string> tokenFiles) {
  return ServiceClient::create(sformat("%s:%d", kServiceAddress, port), std::move(tokenFiles));
}

}  // namespace velmora::grpcclient
