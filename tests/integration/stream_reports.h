#pragma once
// The messages of one service stream, read by a thread of their own as they
// come, for tests that wait for them.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "grpcclient/client.h"

namespace velmora::testing {

template <class Msg>
class StreamReports {
public:
  StreamReports(std::unique_ptr<grpcclient::StreamReader<Msg>> stream, CancelFunc cancel)
      : stream_(std::move(stream)), cancel_(std::move(cancel)), reader_([this] {
          while (auto m = stream_->recv()) {
            std::lock_guard lk(mu_);
            msgs_.push_back(*m);
            cv_.notify_all();
          }
          std::lock_guard lk(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  ~StreamReports() {
    cancel_();
    reader_.join();
  }
  // The n-th message (from 0), once it has come within `limit`.
  std::optional<Msg> at(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return msgs_.size() > n || ended_; });
    if (msgs_.size() > n) return msgs_[n];
    return std::nullopt;
  }
  // True when the stream ended within `limit` (without cancelling it).
  bool ended(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  // Cancels the call; true when the stream then ended within `limit`.
  bool cancel(std::chrono::milliseconds limit) {
    cancel_();
    return ended(limit);
  }
  std::vector<Msg> all() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  // The final status, once ended.
  grpc::Status status() {
    std::lock_guard lk(mu_);
    return stream_->status();
  }

private:
  std::unique_ptr<grpcclient::StreamReader<Msg>> stream_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace velmora::testing
