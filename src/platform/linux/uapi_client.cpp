/*
 * Sends one request over a fresh connection to a device's UAPI socket and collects the answer up
 * to its terminating blank line. uapiErrno then pulls the errno line out of that answer and
 * returns the remaining lines separately.
 */
#include "platform/linux/uapi_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/errno_error.h"
#include "platform/linux/unix_socket.h"

namespace velmora::platform::linuxos {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<std::string> uapiExchange(const std::string& path, const std::string& request) {
  auto fd = connectUnix(path);
  if (!fd) return fail(fd.error());
  if (!sendAll(fd->get(), request)) return fail(errnoError("UAPI write"));
  std::string answer;
  // One ten-second deadline covers the whole answer, and each poll waits only for what is left of
  // it. A device that trickles bytes still ends in the timeout.
  const auto deadline = Clock::now() + 10s;
  while (!answer.ends_with("\n\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(Error("UAPI: no answer from the device"));
    pollfd p{fd->get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail(errnoError("poll"));
    char buf[4096];
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail(Error("UAPI: the device hung up"));
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Scans the answer line by line; a later errno= line replaces an earlier one, and a non-number
// gives 0. For "listen_port=51820\nerrno=0\n\n" it returns 0 and appends "listen_port=51820\n" to
// body; blank lines are skipped.
int uapiErrno(const std::string& answer, std::string* body) {
  int err = 0;
  std::size_t pos = 0;
  while (pos < answer.size()) {
    auto nl = answer.find('\n', pos);
    if (nl == std::string::npos) nl = answer.size();
    std::string line = answer.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("errno=")) {
      err = std::atoi(line.c_str() + 6);
    } else if (!line.empty() && body) {
      *body += line + "\n";
    }
  }
  return err;
}

}  // namespace velmora::platform::linuxos
