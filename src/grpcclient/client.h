#pragma once
// The client side of the local service: one channel, unary calls that wait
// for their answer and stream calls that hand back a reader. Every answer
// must prove that the service knows the service token (see auth.h), and no
// stream request, which may hold a tunnel key or a user id, is sent before a
// call just before it got such proof. A call is cancelled by cancelling its
// Context; that is the only way to end a stream early.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proto/velmoraserver.grpc.pb.h"

namespace velmora::grpcclient {

// The address the service listens on and its clients dial: the IPv4
// loopback literally, never "localhost", which may mean [::1] first, where
// anyone may listen.
inline constexpr const char* kServiceAddress = "127.0.0.1";

// The error of a failed call: "rpc error: code = <Code> desc = <message>".
Error callError(const grpc::Status& s);
std::string statusCodeName(grpc::StatusCode c);

// The status of an answer that came without proof.
grpc::Status unprovenService();
// Whether a status can be an answer at all: the client makes Unavailable
// (nobody reached), Canceled and DeadlineExceeded itself.
bool fromPeer(const grpc::Status& s);

// Reads the messages of one server stream until it ends or its Context is
// cancelled. Messages from a service that cannot prove it knows the token are
// never handed out: the stream ends with unprovenService().
template <class Msg>
class StreamReader {
public:
  StreamReader() = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // An abandoned stream is cancelled, so the service stops its work.
  ~StreamReader() {
    if (!ended_ && call_ && reader_) {
      call_->TryCancel();
      drain();
    }
  }
  // The next message; empty when the stream has ended (see status()).
  std::optional<Msg> recv() {
    if (ended_) return std::nullopt;
    Msg m;
    if (reader_->Read(&m)) {
      // The first message brings the service's initial metadata and its proof.
      if (!proven_) proven_ = proof_(*call_, false);
      if (!proven_) {
        call_->TryCancel();
        drain();
        return end(unprovenService());
      }
      return m;
    }
    grpc::Status s = reader_->Finish();
    if (!proven_ && fromPeer(s) && !proof_(*call_, true)) s = unprovenService();
    return end(s);
  }
  // The final status, once recv() returned empty.
  const grpc::Status& status() const { return status_; }

private:
  friend class ServiceClient;
  void drain() {
    Msg m;
    while (reader_->Read(&m)) {
    }
    reader_->Finish();
  }
  std::nullopt_t end(const grpc::Status& s) {
    ended_ = true;
    status_ = s;
    if (onEnd_) onEnd_(status_);
    return std::nullopt;
  }

  // Declared before the registration, so the registration (which may cancel
  // the call from another thread) ends first.
  std::unique_ptr<grpc::ClientContext> call_;
  CancelRegistration reg_;
  std::unique_ptr<grpc::ClientReader<Msg>> reader_;
  std::function<bool(const grpc::ClientContext&, bool finished)> proof_;
  std::function<void(const grpc::Status&)> onEnd_;
  bool proven_ = false;
  bool ended_ = false;
  grpc::Status status_;
};

class ServiceClient : public std::enable_shared_from_this<ServiceClient> {
public:
  // `tokenFiles`: the service tokens this client may know, read now and again
  // whenever an answer's proof matches none of them.
  static Result<std::shared_ptr<ServiceClient>> create(const std::string& target,
                                                       std::vector<std::string> tokenFiles);

  Result<std::string> HealthCheck(const Context& ctx);
  Result<void> RestartServer(const Context& ctx);
  Result<std::string> GetToken(const Context& ctx, const velmoraserver::GetTokenRequest& req);
  Result<void> DeleteOldPrefs(const Context& ctx, const velmoraserver::GetTokenRequest& req);

  std::unique_ptr<StreamReader<velmoraserver::VPNStateMessage>> ConnectAWGStream(
      const Context& ctx, const velmoraserver::AWGConfiguration& req);
  std::unique_ptr<StreamReader<velmoraserver::VLESSStateMessage>> ConnectVLESSStream(
      const Context& ctx, const velmoraserver::VLESSConfiguration& req);
  std::unique_ptr<StreamReader<velmoraserver::YGGStateMessage>> ConnectYggPrivate(const Context& ctx);

  // Drops the channel; calls made afterwards fail.
  void close();

private:
  ServiceClient(std::string target, std::shared_ptr<grpc::Channel> ch, std::vector<std::string> tokenFiles);
  // A channel that failed to connect waits out gRPC's reconnect backoff,
  // seconds long, before it tries again. The service is on this machine and
  // the client polls it every 100 ms, so a failed connection gets a fresh
  // channel: the next call connects at once.
  void resetChannel();
  void loadTokens();
  // The call's metadata: a fresh nonce, which comes back in the proof, and
  // the credential for the service process last proven, if any.
  void prepare(grpc::ClientContext& call, const Context& ctx, CancelRegistration& reg,
               const std::string& nonce);
  // True when the answer to the call with `nonce` proves the service knows
  // one of the tokens; the credential for that service process is kept.
  bool proven(const grpc::ClientContext& call, const std::string& nonce, bool finished);
  std::string credential() const;
  template <class Fn>
  grpc::Status unary(const Context& ctx, Fn&& fn);
  template <class Msg, class Open>
  std::unique_ptr<StreamReader<Msg>> stream(const Context& ctx, Open&& open);

  std::string target_;
  std::vector<std::string> tokenFiles_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<velmoraserver::AWG::Stub> stub_;
  std::vector<std::string> tokens_;
  std::string serviceNonce_;
  std::string credential_;
};

// The client of the service on this machine: kServiceAddress at `port`,
// knowing the tokens in `tokenFiles` (see localServiceTokenFiles).
Result<std::shared_ptr<ServiceClient>> connectLocalService(int port, std::vector<std::string> tokenFiles);

}  // namespace velmora::grpcclient
