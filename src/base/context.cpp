/*
 * Implements context cancellation. Each cancellable context owns a shared State that holds its
 * done flag, error, deadline and a map of cancel callbacks keyed by id. withCancel links a child
 * to its parent by registering a parent callback that cancels the child with the parent's error.
 * withDeadline also files the child with one process-wide timer thread, which cancels it when its
 * time passes. cancel runs the callbacks one by one outside the lock, and
 * CancelRegistration::reset either removes its callback or waits for it to finish, so whatever the
 * callback touches is still there while it runs.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmora {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

const Error& ErrIOTimeout() {
  // ErrDeadlineExceeded is listed as the cause, so Error::is walks into it and
  // is(ErrDeadlineExceeded()) holds for this error too.
  static const Error e("i/o timeout", {ErrDeadlineExceeded()});
  return e;
}

struct CancelRegistration::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 so that 0 can mean "no registration" in CancelRegistration::id_ and "nothing
  // running" in runningId.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The id and thread of the callback cancel() is running right now; reset() reads them to decide
  // whether it must wait.
  std::uint64_t runningId = 0;
  std::thread::id runningThread;
  CancelRegistration parentReg;  // keeps the link to the parent alive
  // Zero when the context has no entry in DeadlineTimer.
  std::uint64_t timerKey = 0;

  void cancel(const Error& why);
};

namespace {

// One process-wide timer thread fires deadlines.
class DeadlineTimer {
public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }

  // Entries are keyed by (time, sequence), so two deadlines at the same instant stay distinct and
  // begin() is always the earliest; keys_ maps a sequence back to its time so remove() can find
  // the entry from the key alone. The notify lets run() re-plan its wait when the new entry is
  // earlier.
  std::uint64_t add(Clock::time_point tp, std::weak_ptr<CancelRegistration::State> s) {
    std::lock_guard lk(m_);
    std::uint64_t key = ++seq_;
    entries_.emplace(std::make_pair(tp, key), std::move(s));
    keys_[key] = tp;
    cv_.notify_all();
    return key;
  }

  // An unknown key is ignored: that entry has already fired or been removed.
  void remove(std::uint64_t key) {
    std::lock_guard lk(m_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    entries_.erase(std::make_pair(it->second, key));
    keys_.erase(it);
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

private:
  DeadlineTimer() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lk(m_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while the lock is released in the wait.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      // Only a weak_ptr is held, so a pending deadline does not keep an otherwise dropped context
      // alive; such an entry is simply skipped when lock() fails.
      auto weak = first->second;
      keys_.erase(first->first.second);
      entries_.erase(first);
      lk.unlock();
      // cancel runs with the timer lock released because it can re-enter the timer: cancelling a
      // parent cancels its children, and each child's cancel calls remove() for its own key.
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<CancelRegistration::State>> entries_;
  std::map<std::uint64_t, Clock::time_point> keys_;
  std::thread thread_;
};

}  // namespace

// A second call returns at once, so the first reason wins. The parent link is moved into a local
// so that it is released only after this context's lock is dropped; its destructor locks the
// parent's state.
void CancelRegistration::State::cancel(const Error& why) {
  std::unique_lock lk(m);
  if (done) return;
  done = true;
  err = why;
  std::uint64_t tk = timerKey;
  timerKey = 0;
  CancelRegistration fromParent = std::move(parentReg);
  cv.notify_all();
  // One callback at a time, each taken out of the map just before it runs:
  // a registration reset meanwhile either removes its own callback before it
  // runs or waits for it, never returning while it is still to come.
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    runningId = node.key();
    runningThread = std::this_thread::get_id();
    lk.unlock();
    node.mapped()();
    // Captures may own registrations or shared_ptrs whose destructors lock this same state, so
    // they are destroyed before the lock is taken again.
    node = {};  // the callback's captures go outside the lock
    lk.lock();
    runningId = 0;
    cv.notify_all();
  }
  lk.unlock();
  // When the deadline itself fired, run() has already erased the entry and this remove finds
  // nothing.
  if (tk) DeadlineTimer::instance().remove(tk);
  // Nothing more can come from the parent: fromParent unregisters here.
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // The old registration is released before the new one is adopted; the source is left with null
    // state and id 0, so its destructor does nothing.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Cases: the callback is still in the map, so it is erased and never runs; it has already run, so
// there is nothing to do; it is running on another thread, so reset waits until runningId changes;
// or it is running on this thread (reset from inside the callback or a nested cancel), which must
// not wait or it would deadlock. state_ is moved out first, so a second reset is a no-op.
void CancelRegistration::reset() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lk(s->m);
  if (s->callbacks.erase(id_) == 0 && s->runningId == id_ &&
      s->runningThread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->runningId != id_; });
  }
  id_ = 0;
}

Context Context::background() { return Context(nullptr); }

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->m);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->m);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->m);
  return state_->deadline;
}

// The background context never ends, so wait() blocks for good on a local condition variable whose
// predicate is never true.
void Context::wait() const {
  if (!state_) {
    // Background never ends; block forever like a receive on a nil channel.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(state_->m);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point tp) const {
  if (!state_) {
    // With no state there is nothing to end, so this sleeps the full time and reports a timeout.
    std::this_thread::sleep_until(tp);
    return false;
  }
  std::unique_lock lk(state_->m);
  return state_->cv.wait_until(lk, tp, [&] { return state_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!state_) return reg;
  {
    std::lock_guard lk(state_->m);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // For an already ended context fn runs after the lock is released, so it may call done() or
  // err() on the same context; the registration returned is empty.
  fn();
  return reg;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = std::make_shared<CancelRegistration::State>();
  // The child reports the parent's deadline but adds no timer of its own; the parent's expiry
  // reaches it through the callback below.
  if (auto pd = parent.deadline()) s->deadline = pd;
  std::weak_ptr<CancelRegistration::State> weak = s;
  // Registering may cancel at once when the parent has already ended.
  std::weak_ptr<CancelRegistration::State> pweak = parent.state_;
  // Both pointers are weak: the parent's callback map owns this lambda, so a strong child pointer
  // would keep the child alive as long as the parent, and a strong parent pointer would make a
  // cycle. The parent's error is passed on, so a parent that hit its deadline gives the child
  // ErrDeadlineExceeded rather than ErrCanceled.
  auto reg = parent.onCancel([weak, pweak] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> why;
    if (auto p = pweak.lock()) {
      std::lock_guard lk(p->m);
      why = p->err;
    }
    c->cancel(why.value_or(ErrCanceled()));
  });
  {
    std::lock_guard lk(s->m);
    // If the parent had already ended, its callback ran synchronously inside onCancel and the
    // child is done, so there is no link to keep.
    if (!s->done) s->parentReg = std::move(reg);
  }
  // Calling this after every handle to the context is gone, or a second time, does nothing.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled());
  };
  return {Context(s), std::move(cancel)};
}

// A parent deadline at or before tp ends the child first anyway, so the child is a plain
// withCancel child that keeps the parent's deadline; for example, parent 5 s and tp 10 s gives a
// child with the 5 s deadline. A tp already past cancels at once instead of adding a timer; that
// cancel runs after s->m is released because cancel locks it.
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point tp) {
  auto pd = parent.deadline();
  if (pd && *pd <= tp) return withCancel(parent);
  auto [ctx, cancel] = withCancel(parent);
  auto s = ctx.state_;
  bool expired = false;
  {
    std::lock_guard lk(s->m);
    if (!s->done) {
      s->deadline = tp;
      if (tp <= Clock::now()) {
        expired = true;
      } else {
        s->timerKey = DeadlineTimer::instance().add(tp, s);
      }
    }
  }
  if (expired) s->cancel(ErrDeadlineExceeded());
  return {ctx, cancel};
}

}  // namespace velmora
