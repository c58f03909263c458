#include "base/sync.h"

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

void TaskGroup::go(std::function<void()> fn) {
  std::lock_guard lk(m_);
  threads_.emplace_back(std::move(fn));
}

void TaskGroup::wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(m_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a task waiting on its own group cannot join itself
      } else {
        t.join();
      }
    }
  }
}

}  // namespace velmora
