#pragma once
// Owned threads for long-lived managers that start tasks again and again:
// finished threads are joined when the next one starts, the rest on wait()
// or destruction, so nothing outlives the owner and nothing piles up.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::vpnmanager {

class TaskSet {
public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  void go(std::function<void()> fn);
  // Joins every task, including ones started while waiting.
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

}  // namespace velmora::vpnmanager
