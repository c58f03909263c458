#pragma once
// An in-process service on a loopback port chosen by the system, a token
// file for its clients, and a manual clock for the mesh report ticker.
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "grpcserver/client.h"
#include "grpcserver/server.h"
#include "grpcserver/service_base.h"

namespace velmora::grpcserver::testing {

inline std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-grpc-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves one service object on 127.0.0.1:<free port>.
class Served {
public:
  explicit Served(grpc::Service* svc, int port = 0) {
    grpc::ServerBuilder b;
    b.AddListeningPort(sformat("127.0.0.1:%d", port), grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(svc);
    server_ = b.BuildAndStart();
  }
  ~Served() { stop(); }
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

// Time that moves only when the test says so.
class ManualClock {
public:
  TickerFactory factory() {
    return [this](Clock::duration period) -> TickWait {
      auto next = std::make_shared<Clock::duration>();
      {
        std::lock_guard lk(mu_);
        *next = now_ + period;
      }
      return [this, next, period](const Context& ctx) {
        auto reg = ctx.onCancel([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ctx.done() || now_ >= *next; });
        if (ctx.done()) return false;
        *next += period;
        return true;
      };
    };
  }
  void advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration now_{0};
};

}  // namespace velmora::grpcserver::testing
