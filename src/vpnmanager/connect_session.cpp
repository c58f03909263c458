/*
 * Implements the session rules with one mutex and condition variable per session. Each listener
 * context derives from the client's lifetime, so both end() and shutdown release a blocked send or
 * receive. Waiting for the previous session happens on the listener's first next(). SessionChain
 * keeps a weak pointer per record, so it holds no session alive.
 */
#include "vpnmanager/connect_session.h"

namespace velmora::vpnmanager {

ConnectSession::ConnectSession(Chan<std::string>& queue, std::string offText, const Context& life,
                               std::shared_ptr<ConnectSession> previous)
    : queue_(queue), offText_(std::move(offText)), life_(life), previous_(std::move(previous)) {
  auto [ctx, cancel] = withCancel(life);
  listenerCtx_ = ctx;
  cancelListener_ = std::move(cancel);
}

ConnectSession::~ConnectSession() {
  cancelListener_();
}

// False only when the client shuts down before the previous session ends; dropping previous_
// afterwards frees the finished chain.
bool ConnectSession::activate() {
  std::shared_ptr<ConnectSession> prev;
  {
    std::lock_guard lk(mu_);
    if (active_) return true;
    prev = previous_;
  }
  if (prev && !prev->waitEnded(life_)) return false;
  std::lock_guard lk(mu_);
  previous_.reset();
  active_ = true;
  cv_.notify_all();
  return true;
}

bool ConnectSession::forward(const std::string& text) {
  std::lock_guard send(sendMu_);
  {
    auto reg = life_.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    // The onCancel registration wakes this wait at shutdown, since nothing else notifies cv_ then.
    cv_.wait(lk, [&] { return active_ || ended_ || life_.done(); });
    if (!active_ || ended_ || offSent_) return false;
    if (isOff(text)) offSent_ = true;
  }
  return queue_.send(text, listenerCtx_);
}

std::optional<std::string> ConnectSession::next() {
  if (!activate()) return std::nullopt;
  return queue_.recv(listenerCtx_);
}

void ConnectSession::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  cancelListener_();
}

bool ConnectSession::waitEnded(const Context& ctx) {
  std::shared_ptr<ConnectSession> prev;
  {
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || ctx.done(); });
    if (!ended_) return false;
    prev = previous_;
  }
  // Ended before it ever took a text (the connect was abandoned): the
  // connect before it may still be sending, so its end counts too.
  return !prev || prev->waitEnded(ctx);
}

std::shared_ptr<ConnectSession> SessionChain::begin(const void* record, Chan<std::string>& queue,
                                                    const std::string& offText) {
  std::lock_guard lk(mu_);
  for (auto it = last_.begin(); it != last_.end();) {
    // Records whose last session is gone are pruned first.
    it = it->second.expired() ? last_.erase(it) : std::next(it);
  }
  auto prev = last_[record].lock();
  auto s = std::make_shared<ConnectSession>(queue, offText, life_, prev);
  last_[record] = s;
  return s;
}

}  // namespace velmora::vpnmanager
