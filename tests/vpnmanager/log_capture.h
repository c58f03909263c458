#pragma once
// Collects the log lines written while it lives, at debug level.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace velmora::testing {

class LogCapture {
public:
  LogCapture() {
    logging::setLevel(logging::Level::Debug);
    logging::setSink([this](std::string_view line) {
      std::lock_guard lk(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::setSink(nullptr);
    logging::setLevel(logging::Level::Info);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::testing
