// The service's streaming methods: each starts its worker and tasks that
// write the worker's reports to the caller until the call or the work ends.
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "grpcserver/call_status.h"
#include "grpcserver/server.h"

namespace velmora::grpcserver {

namespace vs = velmoraserver;

namespace {

const Error& ErrStreamWrite() {
  static const Error e("stream closed: the message could not be sent");
  return e;
}

// One streaming call. It owns itself until gRPC is done with it; the tasks
// of the call hold it too, so it outlives whichever ends last. Writes are
// serialised: each waits for the previous one to complete.
template <class Msg>
class StreamCall final : public grpc::ServerWriteReactor<Msg> {
public:
  enum class Sent { Ok, Failed, Finished };

  static std::shared_ptr<StreamCall> start(const Context& parent) {
    auto c = std::shared_ptr<StreamCall>(new StreamCall(parent));
    c->self_ = c;
    return c;
  }

  const Context& ctx() const { return ctx_; }
  void cancel() { cancel_(); }

  Sent write(const Msg& m) {
    std::lock_guard w(writeMu_);
    {
      std::lock_guard lk(mu_);
      if (finished_) return Sent::Finished;
      writeDone_ = false;
    }
    this->StartWrite(&m);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return writeDone_; });
    return writeOk_ ? Sent::Ok : Sent::Failed;
  }

  void finish(const grpc::Status& s) {
    std::lock_guard w(writeMu_);
    {
      std::lock_guard lk(mu_);
      if (finished_) return;
      finished_ = true;
    }
    this->Finish(s);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writeOk_ = ok;
    writeDone_ = true;
    cv_.notify_all();
  }
  // On a gRPC callback thread: cancelling runs the call context's callbacks
  // right here, so they must stay short (see Context::onCancel); the method's
  // own task does the tear-down once it sees the context done.
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    self_.reset();  // may delete this: last statement
  }

private:
  explicit StreamCall(const Context& parent) {
    auto [c, cancel] = withCancel(parent);
    ctx_ = c;
    cancel_ = std::move(cancel);
  }

  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::shared_ptr<StreamCall> self_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writeDone_ = true;
  bool writeOk_ = true;
  bool finished_ = false;
};

}  // namespace

grpc::ServerWriteReactor<vs::VPNStateMessage>* server::ConnectAWGStream(grpc::CallbackServerContext* ctx,
                                                                        const vs::AWGConfiguration* req) {
  if (!admission_.admit(ctx)) return new FinishedWriteReactor<vs::VPNStateMessage>(unauthenticated());
  logging::debug("Received Connect AWG request");
  auto call = StreamCall<vs::VPNStateMessage>::start(callsCtx_);
  auto state = std::make_shared<Chan<std::string>>(1);
  model::AWGTunnelRequest tunnel{req->clientconfig(),
                                 req->serveripv4(),
                                 {req->excludecidripv4().begin(), req->excludecidripv4().end()},
                                 {req->excludecidripv6().begin(), req->excludecidripv6().end()}};
  auto worker = opts_.workers.ConnectAmneziaWireGuard;
  tasks_.go([call, state, tunnel = std::move(tunnel), worker] {
    if (worker) worker(call->ctx(), tunnel, *state);
  });
  tasks_.go([call, state] {
    vs::VPNStateMessage msg;
    for (;;) {
      std::optional<std::string> report;
      if (!call->ctx().done()) report = state->recv(call->ctx());
      if (!report) {
        logging::infof("Context done, closing state loop: %v", call->ctx().err());
        call->cancel();
        state->close();
        call->finish(grpc::Status::OK);
        return;
      }
      msg.set_state(*report);
      if (call->write(msg) != StreamCall<vs::VPNStateMessage>::Sent::Ok) {
        logging::errorf("Failed to send state: %v", ErrStreamWrite());
        call->cancel();
        state->close();
        call->finish(statusOf(ErrStreamWrite()));
        return;
      }
    }
  });
  return call.get();
}

grpc::ServerWriteReactor<vs::VLESSStateMessage>* server::ConnectVLESSStream(
    grpc::CallbackServerContext* ctx, const vs::VLESSConfiguration* req) {
  if (!admission_.admit(ctx)) return new FinishedWriteReactor<vs::VLESSStateMessage>(unauthenticated());
  logging::debug("Received Connect VLESS request");
  using Call = StreamCall<vs::VLESSStateMessage>;
  auto call = Call::start(callsCtx_);
  auto state = std::make_shared<Chan<std::string>>(0);
  auto domains = std::make_shared<Chan<std::string>>(0);
  model::EngineRequest engine;
  engine.configJSON = req->vlessconfigjson();
  engine.serverIPv4 = req->serveripv4();
  engine.port = req->port();
  engine.withSocksTun = req->withsockstun();
  engine.collectDomains = true;  // the client decides whether it keeps them
  engine.localDNSIsRunning = false;
  engine.doHealthCheck = req->dohealthcheck();
  engine.excludeCidrIPv4.assign(req->excludecidripv4().begin(), req->excludecidripv4().end());
  engine.excludeCidrIPv6.assign(req->excludecidripv6().begin(), req->excludecidripv6().end());

  // The engine reports "on" before it captures a name, but the state loop may
  // have taken "on" and not yet written it when the forwarder takes the first
  // name; the client reads names only after "on", so none may overtake it.
  auto firstReport = std::make_shared<WaitGroup>();
  firstReport->add();
  tasks_.go([call, domains, firstReport] {
    vs::VLESSStateMessage msg;
    msg.set_state("domain");
    while (auto d = domains->recv(call->ctx())) {
      if (!firstReport->wait(call->ctx())) break;
      msg.set_domain(*d);
      auto sent = call->write(msg);
      if (sent == Call::Sent::Finished) break;
      if (sent == Call::Sent::Failed) {
        logging::errorf("Failed to send domain: %v", ErrStreamWrite());
        call->cancel();
        break;
      }
    }
    domains->close();
  });
  auto start = opts_.workers.StartEngine;
  tasks_.go([call, state, domains, engine = std::move(engine), start] {
    if (!start) return;
    auto r = start(call->ctx(), engine, *state, *domains);
    if (!r) {
      logging::errorf("StartEngine returned an error: %v", r.error());
      call->cancel();
    }
  });
  tasks_.go([call, state, firstReport] {
    vs::VLESSStateMessage msg;
    for (bool first = true;; first = false) {
      std::optional<std::string> report;
      if (!call->ctx().done()) report = state->recv(call->ctx());
      if (!report) {
        logging::infof("Context done, closing state loop: %v", call->ctx().err());
        break;
      }
      msg.set_state(*report);
      auto sent = call->write(msg);
      if (sent != Call::Sent::Ok) {
        logging::errorf("Failed to send state: %v", ErrStreamWrite());
        call->cancel();
        state->close();
        call->finish(statusOf(ErrStreamWrite()));
        return;
      }
      if (first) firstReport->done();
      if (*report == "off") {
        logging::info("VLESS disconnected, closing stream");
        break;
      }
    }
    call->cancel();
    state->close();
    call->finish(grpc::Status::OK);
  });
  return call.get();
}

grpc::ServerWriteReactor<vs::YGGStateMessage>* server::ConnectYggPrivate(grpc::CallbackServerContext* ctx,
                                                                         const vs::Empty*) {
  if (!admission_.admit(ctx)) return new FinishedWriteReactor<vs::YGGStateMessage>(unauthenticated());
  logging::debug("Run ConnectYggPrivate");
  auto call = StreamCall<vs::YGGStateMessage>::start(callsCtx_);
  auto node = ensureMeshNode();
  auto startNode = opts_.workers.StartNode;
  auto tick = opts_.newTicker(opts_.meshReportPeriod);  // reports count from the start of the call
  tasks_.go([call, node, startNode] {
    Result<void> r = fail("mesh node: no node worker");
    if (startNode && node) r = startNode(call->ctx(), node);
    if (!r) {
      logging::errorf("StartNode failed: %v", r.error());
      call->cancel();
    }
  });
  tasks_.go([call, node, tick] {
    vs::YGGStateMessage msg;
    while (tick(call->ctx())) {
      bool up = false;
      if (node) {
        for (const auto& p : node->GetPeers()) up = up || p.up;
      }
      msg.set_state(up);
      if (call->write(msg) != StreamCall<vs::YGGStateMessage>::Sent::Ok) {
        logging::errorf("Failed to send ygg status: %v", ErrStreamWrite());
        call->cancel();
        call->finish(statusOf(ErrStreamWrite()));
        return;
      }
    }
    call->cancel();
    call->finish(grpc::Status::OK);
  });
  return call.get();
}

}  // namespace velmora::grpcserver
