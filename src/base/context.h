#pragma once
// Cancellation with an optional deadline, passed from a caller to every
// long-running operation. A Context is a cheap handle; copies share state.
// Children are cancelled with their parent; cancel callbacks let blocking
// calls (sockets, curl, gRPC) be interrupted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace velmora {

using Clock = std::chrono::steady_clock;

// The two reasons a context ends; compare with Error::is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();
// "i/o timeout": an operation's own time-out passed (a dial, an exchange, a
// read), as opposed to its context's; is() finds ErrDeadlineExceeded through
// it, so callers that only ask "did time run out" need not tell them apart.
const Error& ErrIOTimeout();

class Context;
using CancelFunc = std::function<void()>;

// Unregisters a cancel callback when destroyed. If the callback is running on
// another thread at that moment, waits for it to finish, so the callback may
// safely touch state owned by the registrant.
class CancelRegistration {
public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

  struct State;  // shared state of one context; defined in context.cpp

private:
  friend class Context;
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

class Context {
public:
  // The root: never cancelled, no deadline.
  static Context background();

  bool done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  void wait() const;
  // Returns true when the context is done, false when the time passed first.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point tp) const;

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended).
  //
  // Keep fn short: it runs on whichever thread cancels, one callback after
  // another, and that thread may be one of gRPC's callback threads (a client
  // hanging up cancels the stream's context) or the deadline thread that
  // serves every context of the process. Wake a waiter, close a socket, post
  // to an event loop, call TryCancel or curl_multi_wakeup; never join a
  // thread, wait for a child process, take a lock held across I/O, or make a
  // network call here. Slow clean-up belongs to the task that owns the
  // resource: it sees done() or returns from its wait and does the work there.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point tp);

private:
  friend class CancelRegistration;
  using State = CancelRegistration::State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for background
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point tp);
inline std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

// A cancellable scope that cancels its context when it goes out of scope.
class ScopedContext {
public:
  explicit ScopedContext(const Context& parent) {
    auto [c, cancel] = withCancel(parent);
    ctx_ = c;
    cancel_ = std::move(cancel);
  }
  ScopedContext(const Context& parent, Clock::duration timeout) {
    auto [c, cancel] = withTimeout(parent, timeout);
    ctx_ = c;
    cancel_ = std::move(cancel);
  }
  ~ScopedContext() { cancel_(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& ctx() const { return ctx_; }
  void cancel() { cancel_(); }

private:
  Context ctx_ = Context::background();
  CancelFunc cancel_;
};

}  // namespace velmora
