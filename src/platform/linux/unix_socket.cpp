/*
 * Builds Unix-domain socket addresses, connects stream sockets with an optional time limit, and
 * sends whole strings without raising SIGPIPE.
 */
#include "platform/linux/unix_socket.h"

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/errno_error.h"

namespace velmora::platform::linuxos {

bool unixAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length counts only the path bytes, with no trailing NUL, so an abstract name that starts
  // with NUL is passed exactly. A path as long as sun_path was refused above.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

Result<Fd> connectUnix(const std::string& path, std::optional<std::chrono::milliseconds> timeout) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeout ? SOCK_NONBLOCK : 0), 0));
  if (fd.get() < 0) return fail(errnoError("socket"));
  sockaddr_un addr;
  socklen_t len = 0;
  if (!unixAddress(path, addr, len)) return fail(Error("socket path too long: " + path));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  // Only a non-blocking connect that is still under way goes on to wait; any other failure is
  // returned at once.
  if (!timeout || (errno != EINPROGRESS && errno != EAGAIN)) return fail(errnoError("connect " + path));
  pollfd p{fd.get(), POLLOUT, 0};
  int err = 0;
  socklen_t errLen = sizeof err;
  const int ready = ::poll(&p, 1, static_cast<int>(timeout->count()));
  if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
    return fail(errnoError("connect " + path));
  }
  // A poll result of 0 means the time ran out; otherwise SO_ERROR, read above, holds the outcome
  // of the connect.
  if (ready == 0) return fail(errnoError("connect " + path, ETIMEDOUT));
  if (err != 0) return fail(errnoError("connect " + path, err));
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that moves zero bytes is also taken as a gone peer, so the loop cannot spin.
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace velmora::platform::linuxos
