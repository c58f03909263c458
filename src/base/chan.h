#pragma once
// Go-like channels. Capacity 0 is a rendezvous: send() returns only once a
// receiver has taken the value. send/recv give up when their context ends or
// the channel is closed, which is how "a report made after its reader has
// gone is dropped" is written: send(v, readerCtx) returns false.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace velmora {

template <class T>
class Chan {
public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits until the value is taken (unbuffered) or queued (buffered).
  // False when ctx ended first or the channel is closed.
  bool send(T v, const Context& ctx = Context::background()) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock lk(m_);
    if (closed_) return false;
    if (handToReceiver(v)) return true;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    if (ctx.done()) return false;
    senders_.push_back(SendSlot{std::move(v), false});
    auto it = std::prev(senders_.end());
    cv_.wait(lk, [&] { return it->taken || closed_ || ctx.done(); });
    bool ok = it->taken;
    senders_.erase(it);
    return ok;
  }

  // Offers the value without waiting: true only if a receiver was waiting
  // or the buffer had room.
  bool try_send(T v) {
    std::lock_guard lk(m_);
    if (closed_) return false;
    if (handToReceiver(v)) return true;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Empty when ctx ended first, or the channel is closed and drained.
  std::optional<T> recv(const Context& ctx = Context::background()) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock lk(m_);
    if (auto v = takeReady()) return v;
    if (closed_ || ctx.done()) return std::nullopt;
    receivers_.push_back(RecvSlot{});
    auto it = std::prev(receivers_.end());
    cv_.wait(lk, [&] { return it->value.has_value() || closed_ || ctx.done(); });
    std::optional<T> out = std::move(it->value);
    receivers_.erase(it);
    if (!out) out = takeReady();  // closed/cancelled, but a value may still be queued
    return out;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(m_);
    return takeReady();
  }

  // Wakes every waiter; later sends fail, receives drain what is buffered.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return buf_.size();
  }

  // Senders and receivers blocked in send() or recv() right now.
  std::size_t waiting() const {
    std::lock_guard lk(m_);
    return senders_.size() + receivers_.size();
  }

private:
  struct SendSlot {
    T value;
    bool taken;
  };
  struct RecvSlot {
    std::optional<T> value;
  };

  void wake() {
    std::lock_guard lk(m_);
    cv_.notify_all();
  }

  bool handToReceiver(T& v) {
    for (auto& r : receivers_) {
      if (!r.value) {
        r.value.emplace(std::move(v));
        cv_.notify_all();
        return true;
      }
    }
    return false;
  }

  std::optional<T> takeReady() {
    if (!buf_.empty()) {
      std::optional<T> v(std::move(buf_.front()));
      buf_.pop_front();
      for (auto& s : senders_) {  // refill from the first waiting sender
        if (!s.taken) {
          buf_.push_back(std::move(s.value));
          s.taken = true;
          cv_.notify_all();
          break;
        }
      }
      return v;
    }
    for (auto& s : senders_) {
      if (!s.taken) {
        s.taken = true;
        cv_.notify_all();
        return std::optional<T>(std::move(s.value));
      }
    }
    return std::nullopt;
  }

  const std::size_t cap_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> buf_;
  std::list<SendSlot> senders_;
  std::list<RecvSlot> receivers_;
  bool closed_ = false;
};

}  // namespace velmora
