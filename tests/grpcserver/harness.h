#pragma once
// An in-process service on a loopback port chosen by the system, a token
// for it and its clients, a stranger's service, and a manual clock for the
// mesh report ticker.
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "grpcclient/client.h"
#include "grpcserver/server.h"
#include "grpcserver/service_base.h"

namespace velmora::grpcserver::testing {

// A service token as the client makes them.
inline const std::string kTestToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-grpc-XXXXXX").string();
  // mkdtemp fills in the six X characters inside tmpl's own buffer and returns a pointer into it,
  // so the result is copied before tmpl is destroyed.
  return ::mkdtemp(tmpl.data());
}

inline void writeText(const std::string& path, const std::string& text) {
  // Missing parent folders are created first, so a file can be written into a folder that does not
  // exist yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // trunc discards earlier content, and the temporary stream closes at the end of the statement,
  // so the file is complete when writeText returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves one service object on 127.0.0.1:<free port> (or the given host and port).
class Served {
public:
  explicit Served(grpc::Service* svc, int port = 0, const std::string& host = "127.0.0.1") {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose, and BuildAndStart stores the bound port in port_; tests
    // compare port() with a requested port to learn whether binding it worked.
    b.AddListeningPort(sformat("%s:%d", host, port), grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(svc);
    server_ = b.BuildAndStart();
  }
  ~Served() { stop(); }
  // Shutdown, then Wait, then reset, so the destructor's call after an explicit stop() does
  // nothing.
  void stop() {
    if (server_) {
      server_->Shutdown();
      server_->Wait();
      server_.reset();
    }
  }
  int port() const { return port_; }
  std::string target() const { return sformat("127.0.0.1:%d", port_); }

private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A stranger's service on the port a client dials: it answers every method
// as a willing service would and keeps whatever the client sends (metadata
// and requests, as text).
class StandIn final : public velmoraserver::AWG::CallbackService {
public:
  // Every metadata value and every request the client sent.
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // Each streaming method sends exactly one state message and then finishes with OK.
  grpc::ServerWriteReactor<velmoraserver::VPNStateMessage>* ConnectAWGStream(
      grpc::CallbackServerContext* ctx, const velmoraserver::AWGConfiguration* req) override {
    keep(ctx, *req);
    velmoraserver::VPNStateMessage m;
    m.set_state("awg-on");
    return new Answer<velmoraserver::VPNStateMessage>(m);
  }
  grpc::ServerWriteReactor<velmoraserver::VLESSStateMessage>* ConnectVLESSStream(
      grpc::CallbackServerContext* ctx, const velmoraserver::VLESSConfiguration* req) override {
    keep(ctx, *req);
    velmoraserver::VLESSStateMessage m;
    m.set_state("on");
    return new Answer<velmoraserver::VLESSStateMessage>(m);
  }
  grpc::ServerWriteReactor<velmoraserver::YGGStateMessage>* ConnectYggPrivate(
      grpc::CallbackServerContext* ctx, const velmoraserver::Empty* req) override {
    keep(ctx, *req);
    velmoraserver::YGGStateMessage m;
    m.set_state(true);
    return new Answer<velmoraserver::YGGStateMessage>(m);
  }
  grpc::ServerUnaryReactor* RestartServer(grpc::CallbackServerContext* ctx, const velmoraserver::Empty* req,
                                          velmoraserver::Empty*) override {
    return unary(ctx, *req);
  }
  grpc::ServerUnaryReactor* GetToken(grpc::CallbackServerContext* ctx,
                                     const velmoraserver::GetTokenRequest* req,
                                     velmoraserver::TokenResponse* resp) override {
    // A fixed token, so a test can check that the client does not accept it.
    resp->set_token("planted-device-token");
    return unary(ctx, *req);
  }
  grpc::ServerUnaryReactor* DeleteOldPrefs(grpc::CallbackServerContext* ctx,
                                           const velmoraserver::GetTokenRequest* req,
                                           velmoraserver::Empty*) override {
    return unary(ctx, *req);
  }
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* ctx, const velmoraserver::Empty* req,
                                        velmoraserver::EchoResponse* resp) override {
    resp->set_status("ok");
    return unary(ctx, *req);
  }

private:
  // A self-deleting reactor: the message is kept in m_ because the write reads it after the
  // constructor returns, and OnDone frees the reactor once gRPC is finished with it.
  template <class Msg>
  class Answer final : public grpc::ServerWriteReactor<Msg> {
  public:
    explicit Answer(const Msg& m) : m_(m) {
      this->StartWriteAndFinish(&m_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

  private:
    Msg m_;
  };

  void keep(grpc::CallbackServerContext* ctx, const google::protobuf::Message& req) {
    std::lock_guard lk(mu_);
    ++calls_;
    // Every metadata pair is stored as "key: value"; the replay test splits entries at ": " to
    // find the authorization header.
    for (const auto& [k, v] : ctx->client_metadata()) {
      seen_.push_back(std::string(k.data(), k.size()) + ": " + std::string(v.data(), v.size()));
    }
    // The text form of the request, so tests can search it for secret substrings.
    seen_.push_back(req.ShortDebugString());
  }
  grpc::ServerUnaryReactor* unary(grpc::CallbackServerContext* ctx, const google::protobuf::Message& req) {
    keep(ctx, req);
    // The response was already filled in by the caller, so the call finishes with OK at once.
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  // Mutable so the const readers can lock it against concurrent gRPC callbacks.
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  int calls_ = 0;
};

// Time that moves only when the test says so.
class ManualClock {
public:
  TickerFactory factory() {
    return [this](Clock::duration period) -> TickWait {
      // Each ticker has its own deadline, first set to the current manual time plus one period; it
      // is shared so the wait closure can move it forward.
      auto next = std::make_shared<Clock::duration>();
      {
        std::lock_guard lk(mu_);
        *next = now_ + period;
      }
      return [this, next, period](const Context& ctx) {
        // Locking mu_ before notifying means the cancel cannot slip in between the waiter's check
        // and its sleep, so the wakeup is not lost.
        auto reg = ctx.onCancel([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ctx.done() || now_ >= *next; });
        // A cancelled context wins over a tick that is also due.
        if (ctx.done()) return false;
        *next += period;
        return true;
      };
    };
  }
  void advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    // Wakes every ticker so each one rechecks its own deadline.
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration now_{0};
};

}  // namespace velmora::grpcserver::testing
