#pragma once
// The real local service on 127.0.0.1 (a free port) with scripted workers,
// and a real client for it: the connect flows and the mesh manager are tested
// over the actual protocol.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/format.h"
#include "grpcclient/client.h"
#include "grpcserver/server.h"

namespace velmora::testing {

class LocalService {
public:
  explicit LocalService(grpcserver::Workers workers, grpcserver::TickerFactory ticker = nullptr) {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() / sformat("velmora-svc-%d-%d", ::getpid(), ++seq);
    std::filesystem::create_directories(dir_);
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::ofstream(dir_ / "service-token") << token << "\n";

    grpcserver::ServerOptions opts;
    opts.token = token;
    opts.workers = std::move(workers);
    opts.serviceConfigDir = (dir_ / "config").string();
    opts.newTicker = std::move(ticker);
    impl_ = std::make_unique<grpcserver::server>(std::move(opts));
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(impl_.get());
    server_ = b.BuildAndStart();
    auto c = grpcclient::ServiceClient::create(sformat("127.0.0.1:%d", port_),
                                               {(dir_ / "service-token").string()});
    if (c) client_ = *c;
  }

  ~LocalService() { stop(); }

  // Ends every call and waits for the workers; the client's streams end.
  void stop() {
    if (!server_) return;
    impl_->stopCalls();
    server_->Shutdown();
    impl_->waitTasks();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return server_ && port_ > 0 && client_; }
  int port() const { return port_; }
  const std::shared_ptr<grpcclient::ServiceClient>& client() const { return client_; }

private:
  std::filesystem::path dir_;
  std::unique_ptr<grpcserver::server> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<grpcclient::ServiceClient> client_;
};

}  // namespace velmora::testing
