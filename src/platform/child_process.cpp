/*
 * Runs a child to its end or the time limit, then returns its gathered output and how it ended.
 */
#include "platform/child_process.h"

#include <mutex>

namespace velmora::platform {

Result<ChildRunResult> ChildLauncher::run(const ChildSpec& spec, std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto child = start(spec, [out, mu](const std::string& line) {
    std::lock_guard lk(*mu);
    // Appending stops once the buffer reaches 1 MiB (1 << 20).
    if (out->size() < (1 << 20)) *out += line + "\n";
  });
  if (!child) return fail(child.error());
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  const bool ended = (*child)->wait(ctx);
  cancel();
  (*child)->stop(std::chrono::milliseconds(0));
  ChildRunResult r;
  r.how = ended ? *(*child)->exited() : "timed out";
  r.exitedZero = r.how == "exit status 0";
  std::lock_guard lk(*mu);
  r.output = *out;
  return r;
}

}  // namespace velmora::platform
