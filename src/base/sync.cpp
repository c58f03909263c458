#include "base/sync.h"

#include <vector>

namespace velmora {

void WaitGroup::add(int n) {
  std::lock_guard lk(m_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::wait(const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lk(m_);
    cv_.notify_all();
  });
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return count_ == 0 || ctx.done(); });
  return count_ == 0;
}

bool Ticker::wait(const Context& ctx) {
  if (ctx.done()) return false;
  auto now = Clock::now();
  if (next_ <= now) {  // one pending tick is delivered at once, further missed ones dropped
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }
  if (ctx.waitUntil(next_)) return false;
  next_ += period_;
  return true;
}

void Ticker::reset(Clock::duration period) {
  period_ = period;
  next_ = Clock::now() + period;
}

TaskGroup::~TaskGroup() {
  wait();
  // Only a task destroying its own group is left; it cannot join itself.
  std::lock_guard lk(mu_);
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

void TaskGroup::go(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  reapLocked(lk);
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  // The thread is created under the lock, so `it->thread` is set before the
  // task can mark itself finished and be reaped.
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard lk2(mu_);
    it->finished = true;
    cv_.notify_all();
  });
}

void TaskGroup::reapLocked(std::unique_lock<std::mutex>& lk) {
  std::vector<std::thread> done;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      done.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (done.empty()) return;
  lk.unlock();
  for (auto& t : done) t.join();  // finished: returns at once
  lk.lock();
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    reapLocked(lk);
    // Tasks may have finished while the lock was released for joining.
    bool finishedLeft = false, othersRunning = false;
    for (const auto& t : tasks_) {
      if (t.finished) {
        finishedLeft = true;
      } else if (t.thread.get_id() != std::this_thread::get_id()) {
        othersRunning = true;  // a task waiting on its own group cannot wait for itself
      }
    }
    if (finishedLeft) continue;
    if (!othersRunning) return;
    cv_.wait(lk);
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

std::size_t TaskGroup::held() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace velmora
