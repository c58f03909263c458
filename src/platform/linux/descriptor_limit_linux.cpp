/*
 * Raises the soft open-file limit to the hard limit, or to the kernel's nr_open when the hard
 * limit is unlimited, and returns the soft limit in force afterwards.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "platform/descriptor_limit.h"
#include "platform/errno_error.h"

namespace velmora::platform {

Result<std::uint64_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(errnoError("getrlimit(RLIMIT_NOFILE)"));
  }
  rlim_t want = lim.rlim_max;
  // An unlimited hard limit still stops at the kernel's nr_open.
  if (want == RLIM_INFINITY) {
    std::uint64_t nrOpen = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
    // An unreadable nr_open leaves 0, which keeps the current soft limit.
    want = nrOpen > 0 ? static_cast<rlim_t>(nrOpen) : lim.rlim_cur;
  }
  if (want <= lim.rlim_cur) return static_cast<std::uint64_t>(lim.rlim_cur);
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(errnoError(sformat("setrlimit(RLIMIT_NOFILE, %d)", static_cast<std::uint64_t>(want))));
  }
  return static_cast<std::uint64_t>(want);
}

}  // namespace velmora::platform
