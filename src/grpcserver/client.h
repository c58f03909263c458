#pragma once
// The client side of the local service: one channel to "localhost:<port>",
// the service token sent on every call, unary calls that wait for their
// answer and stream calls that hand back a reader. A call is cancelled by
// cancelling its Context; that is the only way to end a stream early.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "proto/velmoraserver.grpc.pb.h"

namespace velmora::grpcserver {

// The error of a failed call: "rpc error: code = <Code> desc = <message>".
Error callError(const grpc::Status& s);
std::string statusCodeName(grpc::StatusCode c);

// Reads the messages of one server stream until it ends or its Context is
// cancelled.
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
      Msg m;
      while (reader_->Read(&m)) {
      }
      reader_->Finish();
    }
  }
  // The next message; empty when the stream has ended (see status()).
  std::optional<Msg> recv() {
    if (ended_) return std::nullopt;
    Msg m;
    if (reader_->Read(&m)) return m;
    ended_ = true;
    status_ = reader_->Finish();
    if (onEnd_) onEnd_(status_);
    return std::nullopt;
  }
  // The final status, once recv() returned empty.
  const grpc::Status& status() const { return status_; }

private:
  friend class ServiceClient;
  std::unique_ptr<grpc::ClientContext> call_;
  CancelRegistration reg_;
  std::unique_ptr<grpc::ClientReader<Msg>> reader_;
  std::function<void(const grpc::Status&)> onEnd_;
  bool ended_ = false;
  grpc::Status status_;
};

class ServiceClient : public std::enable_shared_from_this<ServiceClient> {
public:
  // `tokenPath`: the file the service leaves its token in; read now and again
  // whenever the service refuses a call as unauthenticated.
  static Result<std::shared_ptr<ServiceClient>> create(const std::string& target, std::string tokenPath);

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
  ServiceClient(std::string target, std::shared_ptr<grpc::Channel> ch, std::string tokenPath);
  // A channel that failed to connect waits out gRPC's reconnect backoff,
  // seconds long, before it tries again. The service is on this machine and
  // the client polls it every 100 ms, so a failed connection gets a fresh
  // channel: the next call connects at once.
  void resetChannel();
  std::unique_ptr<grpc::ClientContext> newCall(const Context& ctx, CancelRegistration& reg);
  // Re-reads the token file; true when it now holds a different token.
  bool refreshToken();
  template <class Fn>
  grpc::Status unary(const Context& ctx, Fn&& fn);
  template <class Msg, class Open>
  std::unique_ptr<StreamReader<Msg>> stream(const Context& ctx, Open&& open);

  std::string target_;
  std::string tokenPath_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<velmoraserver::AWG::Stub> stub_;
  std::string token_;
};

// The client of the service on this machine: "localhost:<port>", with the
// token the service leaves in this user's Velmora configuration folder.
Result<std::shared_ptr<ServiceClient>> connectLocalService(int port);

}  // namespace velmora::grpcserver
