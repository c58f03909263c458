#pragma once
// WaitGroup, Ticker and TaskGroup: the owned-thread side of the base kit.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace velmora {

class WaitGroup {
public:
  void add(int n = 1);
  void done() { add(-1); }
  void wait();
  // False when ctx ended before the count reached zero.
  bool wait(const Context& ctx);

private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Ticks every period from its start; a tick that nobody waited for is not
// queued (like Go's ticker, which drops ticks for slow receivers).
class Ticker {
public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  // Waits for the next tick; false when ctx ended first.
  bool wait(const Context& ctx);
  void reset(Clock::duration period);
  Clock::duration period() const { return period_; }

private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Threads started by go() are joined by wait() or the destructor; nothing
// outlives the group.
class TaskGroup {
public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void go(std::function<void()> fn);
  void wait();

private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora
