/*
 * Serves the health check and restart request and holds the state every call shares. The
 * constructor makes one cancellable context for all calls and picks a real-time ticker when none
 * was given. The destructor cancels that context and then waits for the call tasks, so tasks
 * blocked on it can end. A restart request is handed to the host from a task, tied to that shared
 * context.
 */
#include "grpcserver/server.h"

#include "base/sync.h"
#include "grpcserver/call_status.h"

namespace velmora::grpcserver {

namespace vs = velmoraserver;

namespace {

// The shared_ptr keeps one Ticker alive for as long as any copy of the returned function exists.
TickWait realTicker(Clock::duration period) {
  auto t = std::make_shared<Ticker>(period);
  return [t](const Context& ctx) { return t->wait(ctx); };
}

}  // namespace

// Reading opts_.token here works because opts_ is declared before admission_, so it has already
// been moved in.
server::server(ServerOptions opts) : opts_(std::move(opts)), admission_(opts_.token) {
  auto [c, cancel] = withCancel(Context::background());
  callsCtx_ = c;
  stopCalls_ = std::move(cancel);
  // An empty factory means real time.
  if (!opts_.newTicker) opts_.newTicker = realTicker;
}

server::~server() {
  // Cancelling before waiting lets tasks blocked on the calls context, such as a restart send,
  // return so the wait can finish.
  stopCalls_();
  tasks_.wait();
}

void server::stopCalls() {
  stopCalls_();
}
void server::waitTasks() {
  tasks_.wait();
}

std::shared_ptr<model::MeshNode> server::meshNode() const {
  std::lock_guard lk(meshMu_);
  return mesh_;
}

std::shared_ptr<model::MeshNode> server::ensureMeshNode() {
  std::lock_guard lk(meshMu_);
  // Without a NewNode worker mesh_ stays empty, and each later call tries again.
  if (!mesh_ && opts_.workers.NewNode) mesh_ = opts_.workers.NewNode();
  return mesh_;
}

grpc::ServerUnaryReactor* server::HealthCheck(grpc::CallbackServerContext* ctx, const vs::Empty*,
                                              vs::EchoResponse* resp) {
  auto* r = ctx->DefaultReactor();
  if (!admission_.admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
  resp->set_status("ok");
  r->Finish(grpc::Status::OK);
  return r;
}

grpc::ServerUnaryReactor* server::RestartServer(grpc::CallbackServerContext* ctx, const vs::Empty*,
                                                vs::Empty*) {
  auto* r = ctx->DefaultReactor();
  if (!admission_.admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
  // The task keeps its own copy of the shared queue.
  auto queue = opts_.restartQueue;
  if (!queue) {
    r->Finish(grpc::Status::OK);
    return r;
  }
  // Handing the request over waits for the host, so it runs off gRPC's
  // threads. Once the host has taken one request it closes the queue and
  // every other request is answered at once.
  Context calls = callsCtx_;
  tasks_.go([r, queue, calls] {
    // The send result is ignored: the call answers OK whether the host took the request or
    // stopCalls ended the wait.
    queue->send(RestartRequest{}, calls);
    r->Finish(grpc::Status::OK);
  });
  return r;
}

}  // namespace velmora::grpcserver
