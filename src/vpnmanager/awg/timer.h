#pragma once
// A one-shot timer in the manner of Go's time.AfterFunc: reset() (re)arms it,
// stop() disarms it, and the function runs on the timer's own thread.
// shutdown() (and the destructor) disarms it for good and waits for a call in
// progress, so nothing the function uses may vanish under it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace velmora::awg {

class Timer {
public:
  explicit Timer(std::function<void()> fn);
  ~Timer() { shutdown(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void reset(Clock::duration d);
  void stop();
  void shutdown();

private:
  void run();

  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> due_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace velmora::awg
