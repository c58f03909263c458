#include "grpcserver/host.h"

#include <grpcpp/grpcpp.h>

#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/log.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "grpcserver/server.h"
#include "platform/service_files.h"

namespace velmora::grpcserver {

Result<std::optional<std::string>> handedToken(const platform::Platform& platform) {
  auto handed = platform.process->takeLaunchSecret();
  if (!handed) return fail(errorf("the token handed over: %w", handed.error()));
  if (*handed && !grpcclient::isServiceToken(**handed)) return fail("the token handed over is not a service token");
  return handed;
}

void restartSelf(const platform::Platform& platform, const std::vector<std::string>& args,
                 const std::string& token) {
  logging::debug("Restarting self...");
  auto exe = platform.system->executablePath();
  if (!exe) logging::fatalf("failed to find self executable: %v", exe.error());
  Error err = platform.process->replaceSelf(*exe, args, platform.system->environment(), token);
  logging::fatalf("failed to restart process: %v", err);
}

namespace {

// Binding first gives the operating system's own reason when the port is
// taken; gRPC reports only that it could not add the port.
Result<void> checkListen(const std::string& host, int port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io);
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) acc.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
#if !defined(_WIN32)
  // Lets a restarted service bind while connections of its predecessor
  // linger in TIME_WAIT; a listening socket still refuses the bind. (On
  // Windows the same option would let a second listener share the port.)
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acc.bind(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp %s:%d: %s", host, port, ec.message()));
  return {};
}

enum class HostEvent { Restart, Signal };

}  // namespace

void RunServer(int grpcPort, const HostOptions& opts) {
  const std::string host = grpcclient::kServiceAddress;
  if (auto r = checkListen(host, grpcPort); !r) logging::fatalf("failed to listen: %v", r.error());

  auto handed = handedToken(opts.platform);
  if (!handed) logging::fatalf("failed to set up the service token: %v", handed.error());
  Result<std::string> token = *handed ? Result<std::string>(**handed) : grpcclient::newServiceToken();
  if (!token) logging::fatalf("failed to set up the service token: %v", token.error());

  ServerOptions so;
  so.token = *token;
  so.workers = opts.workers;
  if (auto dir = opts.platform.system->userConfigDir()) so.serviceConfigDir = *dir;
  so.restartQueue = std::make_shared<RestartQueue>(0);
  server svc(so);

  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(sformat("%s:%d", host, grpcPort), grpc::InsecureServerCredentials(), &bound);
  // A second service must fail to listen rather than share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&svc);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || bound == 0) {
    logging::fatalf("failed to listen: %v", errorf("listen tcp %s:%d: cannot bind", host, grpcPort));
  }
  svc.listeningOn(static_cast<std::uint16_t>(bound));

  // Started otherwise: no privileged process writes into a user's folder, so
  // its own token stays where only administrators read it. Written once the
  // port is ours, so a second service that cannot listen leaves it alone.
  if (!*handed) {
    if (auto w = platform::writeAdminOnlyFile(opts.tokenFolder, grpcclient::kTokenFileName, *token + "\n"); !w) {
      logging::fatalf("failed to store the service token: %v", w.error());
    }
  }
  logging::debugf("gRPC server is running on port %d", grpcPort);

  Chan<HostEvent> events(2);
  std::mutex stateMu;
  bool signalled = false;
  bool stopping = false;

  // Interrupt and terminate, one pending signal kept.
  asio::io_context sigIo;
  asio::signal_set signals(sigIo, SIGINT, SIGTERM);
  std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& ec, int) {
    if (ec) return;
    {
      std::lock_guard lk(stateMu);
      signalled = true;
      // A restart already waiting for streams must not wait for them now.
      if (stopping) svc.stopCalls();
    }
    events.try_send(HostEvent::Signal);
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  std::thread sigThread([&] { sigIo.run(); });

  ScopedContext hostCtx(Context::background());
  auto restartQueue = so.restartQueue;
  std::thread restartTaker([&] {
    if (restartQueue->recv(hostCtx.ctx())) {
      restartQueue->close();
      events.send(HostEvent::Restart, hostCtx.ctx());
    }
  });

  auto ev = events.recv();
  bool restart = ev && *ev == HostEvent::Restart;
  {
    std::lock_guard lk(stateMu);
    stopping = true;
    if (signalled) restart = false;
  }
  if (restart) {
    logging::info("Shutting down for restart");
  } else {
    logging::info("Shutting down due to signal");
    // Open tunnels end with their streams; otherwise a signal would wait for
    // clients that may never let go.
    svc.stopCalls();
  }
  if (restart) {
    grpcServer->Shutdown();
  } else {
    // The streams were told to end; a call stuck on a client that stopped
    // reading is cancelled after a grace period instead of holding the end.
    grpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  grpcServer->Wait();
  svc.waitTasks();

  hostCtx.cancel();
  restartQueue->close();
  restartTaker.join();
  {
    std::lock_guard lk(stateMu);
    if (signalled) restart = false;
  }
  signals.cancel();
  sigIo.stop();
  sigThread.join();
  grpcServer.reset();

  if (restart) restartSelf(opts.platform, opts.args, *token);
  logging::info("Shutting down gRPC server...");
}

}  // namespace velmora::grpcserver
