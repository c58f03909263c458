#pragma once
// WaitGroup, Ticker and TaskGroup: the owned-thread side of the base kit.
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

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

// The one pool of owned threads, for a burst of tasks as well as for a
// long-lived owner (a manager, the service's calls) that starts tasks again
// and again: a finished thread is joined the next time a task starts, the
// rest by wait() or the destructor, so nothing outlives the group and dead
// threads do not pile up.
class TaskGroup {
public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void go(std::function<void()> fn);
  // Joins every task, including ones started while waiting. A task that
  // waits on its own group waits for the others only.
  void wait();
  // Tasks started and not yet finished.
  std::size_t running() const;
  // Threads not yet joined: the running ones and finished ones not reaped yet.
  std::size_t held() const;

private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
};

}  // namespace velmora
