/*
 * Runs the client's mesh link as a command loop. Connect and Disconnect send "start" and "stop"
 * over mgmChan, and commandTask, the only task init starts, acts on them in order. A "start" with
 * no call running derives a cancellable context from the manager's life and runs connectThrougGrpc
 * in the task group, where each report sets Connected and the status text. A set cancelConn under
 * mu_ marks a running call, and callId_ lets a finishing call tell whether it was replaced. The
 * destructor cancels the life context, from which the loop and every call's context derive, before
 * joining them.
 */
#include "mesh/yggmanager.h"

#include "base/log.h"

namespace velmora::mesh {

YggManager::YggManager(std::shared_ptr<grpcclient::ServiceClient> c, settings::VelmoraSettings& s)
    : client(std::move(c)), settings(s), life_(withCancel(Context::background())) {
  init();
  updateStringStatus();
}

std::unique_ptr<YggManager> NewYggManager(std::shared_ptr<grpcclient::ServiceClient> client,
                                          settings::VelmoraSettings& settings) {
  return std::make_unique<YggManager>(std::move(client), settings);
}

YggManager::~YggManager() {
  life_.second();
  safeCancelConn();
  tasks_.wait();
}

void YggManager::init() {
  tasks_.go([this] { commandTask(); });
}

void YggManager::Connect() {
  if (!settings.CanUseYgg()) return;
  mgmChan.send("start", life_.first);
}

void YggManager::Disconnect() {
  mgmChan.send("stop", life_.first);
}

void YggManager::updateStringStatus() {
  settings.StatusString.set(Connected ? kStatusMeshUp : kStatusMeshDown);
}

void YggManager::safeCancelConn() {
  std::lock_guard lk(mu_);
  if (cancelConn) cancelConn();
}

bool YggManager::callRunning() {
  std::lock_guard lk(mu_);
  return static_cast<bool>(cancelConn);
}

void YggManager::commandTask() {
  // The loop ends when recv on the life context yields nothing; an unknown command only refreshes
  // the status text.
  while (auto cmd = mgmChan.recv(life_.first)) {
    if (*cmd == "stop") {
      {
        std::lock_guard lk(mu_);
        // Clearing cancelConn here, and not only in callEnded, lets the next "start" open a new
        // call at once.
        if (cancelConn) {
          cancelConn();
          cancelConn = nullptr;
        }
        Connected = false;
      }
      updateStringStatus();
    } else if (*cmd == "start") {
      auto* vm = VpnManager.load();
      if (vm && vm->ConnectedStatus) continue;  // no mesh while a connection is up
      {
        std::lock_guard lk(mu_);
        if (!cancelConn) {
          auto [ctx, cancel] = withCancel(life_.first);
          cancelConn = cancel;
          // The id is taken under mu_ together with cancelConn, so callEnded compares against the
          // same counter: stop then start moves callId_ from 1 to 2, and call 1 ending then
          // returns early.
          auto id = ++callId_;
          ++callsStarted_;
          tasks_.go([this, ctx, cancel, id] {
            connectThrougGrpc(ctx, cancel);
            callEnded(id);
          });
        }
      }
      updateStringStatus();
    } else {
      updateStringStatus();
    }
  }
}

void YggManager::callEnded(std::uint64_t id) {
  std::lock_guard lk(mu_);
  // A "stop" followed by a "start" may already have opened a newer call;
  // its cancel action and reports are not this call's to clear.
  if (id != callId_) return;
  cancelConn = nullptr;
  Connected = false;
}

void YggManager::connectThrougGrpc(const Context& ctx, const CancelFunc& cancel) {
  auto stream = client->ConnectYggPrivate(ctx);
  bool got = false;
  for (;;) {
    auto msg = stream->recv();
    if (!msg) {
      const auto& st = stream->status();
      if (!st.ok()) {
        // UNAVAILABLE before any report means the service was never reached, so it is logged as an
        // error; later failures and other codes are logged only at debug level.
        if (!got && st.error_code() == grpc::StatusCode::UNAVAILABLE) {
          logging::errorf("ygg streamState failed: %v", grpcclient::callError(st));
        } else {
          logging::debugf("Receive failed: %v", grpcclient::callError(st));
        }
      }
      // The call cancels its own context on every end; callEnded, run right after, then clears
      // cancelConn unless a newer call has replaced it.
      cancel();
      return;
    }
    got = true;
    // When the settings stop allowing the mesh mid-call, the call ends itself and reports down;
    // cancelConn stays set until callEnded clears it.
    if (!settings.CanUseYgg()) {
      cancel();
      {
        std::lock_guard lk(mu_);
        Connected = false;
      }
      updateStringStatus();
      return;
    }
    {
      // A report read just before a "stop" cancelled the call must not
      // bring the flag back.
      std::lock_guard lk(mu_);
      if (ctx.done()) return;
      Connected = msg->state();
    }
    updateStringStatus();
  }
}

}  // namespace velmora::mesh
