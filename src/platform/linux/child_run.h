#pragma once
// Runs a helper program without a shell, captures one of its output streams
// and waits a bounded time; a program that overstays is killed by its pid.
// A bare program name is looked up as an unprivileged process does
// (findUserProgram); the service hands absolute paths only.
#include <chrono>
#include <string>
#include <vector>

namespace velmora::platform::linuxos {

struct ChildRun {
  int spawnError = 0;  // errno of a failed start; 0 when it started
  bool timedOut = false;
  int status = 0;  // waitpid status
  std::string output;

  bool exitedZero() const;
  // "exit status N" or "signal N".
  std::string how() const;
};

enum class Capture { Stdout, Stderr };

ChildRun runChild(const std::vector<std::string>& argv, Capture capture, std::chrono::milliseconds timeout,
                  std::size_t limit = 1 << 20);

}  // namespace velmora::platform::linuxos
