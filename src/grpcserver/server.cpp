#include "grpcserver/server.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/utf8_path.h"
#include "grpcclient/auth.h"
#include "grpcserver/host.h"
#include "platform/files.h"
#include "platform/service_files.h"
#include "preferences/preference_store.h"

namespace velmora::grpcserver {

namespace vs = velmoraserver;
namespace fs = std::filesystem;

namespace {

grpc::Status unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid service token");
}

grpc::Status statusOf(const Error& e) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.message());
}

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

TickWait realTicker(Clock::duration period) {
  auto t = std::make_shared<Ticker>(period);
  return [t](const Context& ctx) { return t->wait(ctx); };
}

}  // namespace

server::server(ServerOptions opts)
    : opts_(std::move(opts)),
      nonce_(grpcclient::newNonce()),
      credential_(opts_.token.empty() || nonce_.empty() ? std::string()
                                                        : grpcclient::clientCredential(opts_.token, nonce_)) {
  auto [c, cancel] = withCancel(Context::background());
  callsCtx_ = c;
  stopCalls_ = std::move(cancel);
  if (!opts_.newTicker) opts_.newTicker = realTicker;
}

server::~server() {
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
  if (!mesh_ && opts_.workers.NewNode) mesh_ = opts_.workers.NewNode();
  return mesh_;
}

std::string server::oldPrefsFolder() const {
  return preferences::preferencesFolder(opts_.serviceConfigDir, kOldAppId);
}

bool server::admit(grpc::CallbackServerContext* ctx) const {
  const auto& md = ctx->client_metadata();
  // The proof goes with the first answer (initial metadata) and with the
  // final status, which is all an answer refused at once has.
  if (auto it = md.find(grpcclient::kClientNonceKey); it != md.end() && !credential_.empty()) {
    std::string_view clientNonce(it->second.data(), it->second.size());
    if (grpcclient::isNonce(clientNonce)) {
      std::string proof = grpcclient::serviceProof(opts_.token, clientNonce, nonce_);
      ctx->AddInitialMetadata(grpcclient::kServiceNonceKey, nonce_);
      ctx->AddInitialMetadata(grpcclient::kServiceProofKey, proof);
      ctx->AddTrailingMetadata(grpcclient::kServiceNonceKey, nonce_);
      ctx->AddTrailingMetadata(grpcclient::kServiceProofKey, proof);
    }
  }
  auto range = md.equal_range(grpcclient::kAuthorizationKey);
  bool ok = false;
  for (auto it = range.first; it != range.second; ++it) {
    // Every value is compared, so timing says nothing about which one matched.
    ok |= grpcclient::sameSecret(std::string_view(it->second.data(), it->second.size()), credential_);
  }
  return ok;
}

grpc::ServerUnaryReactor* server::HealthCheck(grpc::CallbackServerContext* ctx, const vs::Empty*,
                                              vs::EchoResponse* resp) {
  auto* r = ctx->DefaultReactor();
  if (!admit(ctx)) {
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
  if (!admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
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
    queue->send(RestartRequest{}, calls);
    r->Finish(grpc::Status::OK);
  });
  return r;
}

grpc::ServerUnaryReactor* server::GetToken(grpc::CallbackServerContext* ctx, const vs::GetTokenRequest* req,
                                           vs::TokenResponse* resp) {
  auto* r = ctx->DefaultReactor();
  if (!admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
  // File work on a path a caller names may be slow or refused; it runs off
  // gRPC's threads.
  tasks_.go([this, r, resp, caller = caller(ctx), given = req->preferencespath()] {
    const std::string own = oldPrefsFolder();
    if (own != given) {
      const fs::path dst = pathFromUTF8(own) / preferences::kPreferencesFileName;
      const fs::path src = pathFromUTF8(given) / preferences::kPreferencesFileName;
      // Whatever the client names is read with its caller's rights and bounds;
      // the copy into the service's own folder is the service's.
      std::string content;
      auto read = platform::asCaller(caller, given, [&]() -> Result<void> {
        auto data = platform::readRegularFile(pathToUTF8(src), kMaxPreferencesFile);
        if (!data) return fail(data.error());
        content = std::move(*data);
        return {};
      });
      Result<void> copied = read;
      if (copied) copied = platform::makePrivateDirs(own);
      if (copied) copied = platform::writeFileAtomic(pathToUTF8(dst), content, 0600);
      if (!copied) {
        logging::errorf("Could not copy file: %v", copied.error());
        r->Finish(statusOf(copied.error()));
        return;
      }
      logging::infof("File %s has bin copied to %s", pathToUTF8(src), pathToUTF8(dst));
    }
    auto store = preferences::PreferenceStore::open(own);
    if (!store) {
      r->Finish(statusOf(store.error()));
      return;
    }
    resp->set_token((*store)->getString("Token"));
    r->Finish(grpc::Status::OK);
  });
  return r;
}

grpc::ServerUnaryReactor* server::DeleteOldPrefs(grpc::CallbackServerContext* ctx,
                                                 const vs::GetTokenRequest* req, vs::Empty*) {
  auto* r = ctx->DefaultReactor();
  if (!admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
  tasks_.go([this, r, caller = caller(ctx), given = req->preferencespath()] {
    auto removeTree = [](const std::string& path) -> Result<void> {
      std::error_code ec;
      fs::remove_all(pathFromUTF8(path), ec);
      if (ec) return fail(errorf("remove %s: %s", path, ec.message()));
      return {};
    };
    auto removed = removeTree(oldPrefsFolder());
    // Only a folder that is the old application's by its whole name, deleted
    // with the rights of the caller whose folder it is.
    fs::path named = pathFromUTF8(given).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    if (removed && named.filename() == kOldAppId) {
      removed = platform::asCaller(caller, given, [&] { return removeTree(given); });
    }
    if (!removed) {
      logging::errorf("Failed to delete old preferences: %v", removed.error());
      r->Finish(statusOf(removed.error()));
      return;
    }
    r->Finish(grpc::Status::OK);
  });
  return r;
}

platform::LoopbackCaller server::caller(grpc::CallbackServerContext* ctx) const {
  return {ctx->peer(), port_.load()};
}

grpc::ServerWriteReactor<vs::VPNStateMessage>* server::ConnectAWGStream(grpc::CallbackServerContext* ctx,
                                                                        const vs::AWGConfiguration* req) {
  if (!admit(ctx)) return new FinishedWriteReactor<vs::VPNStateMessage>(unauthenticated());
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
  if (!admit(ctx)) return new FinishedWriteReactor<vs::VLESSStateMessage>(unauthenticated());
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
  if (!admit(ctx)) return new FinishedWriteReactor<vs::YGGStateMessage>(unauthenticated());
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
