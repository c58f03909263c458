/*
 * The thread started in the constructor sleeps on cv_ until due_ passes. It then clears due_ and
 * calls fn_ with mu_ released, so fn_ may itself call reset, stop or shutdown.
 */
#include "vpnmanager/awg/timer.h"

namespace velmora::awg {

Timer::Timer(std::function<void()> fn) : fn_(std::move(fn)) {
  thread_ = std::thread([this] { run(); });
}

void Timer::reset(Clock::duration d) {
  std::lock_guard lk(mu_);
  due_ = Clock::now() + d;
  cv_.notify_all();
}

void Timer::stop() {
  std::lock_guard lk(mu_);
  due_.reset();
  cv_.notify_all();
}

void Timer::shutdown() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    due_.reset();
    cv_.notify_all();
  }
  if (!thread_.joinable()) return;
  // Called from fn_ on the timer's own thread, which cannot join itself, so the thread is detached
  // and returns at its next quit_ check.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Timer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (quit_) return;
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::now() < *due_) {
      cv_.wait_until(lk, *due_);
      continue;
    }
    // Cleared before the call, so a reset made inside fn_ arms the timer again.
    due_.reset();
    lk.unlock();
    fn_();
    lk.lock();
  }
}

}  // namespace velmora::awg
