#pragma once
// An observable value for widgets to bind to: get, set and change listeners,
// safe to use from any thread. Listeners run on the thread that set the
// value, after the lock is released, and only when the value changed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::settings {

template <class T>
class Observable {
public:
  using Listener = std::function<void(const T&)>;

  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

  void set(T v) {
    std::vector<std::shared_ptr<Listener>> toCall;
    {
      std::lock_guard lk(mu_);
      if (value_ == v) return;
      value_ = v;
      for (const auto& [_, l] : listeners_) toCall.push_back(l);
    }
    for (const auto& l : toCall) (*l)(v);
  }

  // Returns an id for removeListener.
  std::uint64_t addListener(Listener l) {
    std::lock_guard lk(mu_);
    auto id = next_++;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(l)));
    return id;
  }

  void removeListener(std::uint64_t id) {
    std::lock_guard lk(mu_);
    listeners_.erase(id);
  }

private:
  mutable std::mutex mu_;
  T value_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t next_ = 1;
};

}  // namespace velmora::settings
