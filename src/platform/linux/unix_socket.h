#pragma once
// Unix-domain stream sockets: the UAPI endpoints and the show signal.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/linux/fd.h"

namespace velmora::platform::linuxos {

// The address of `path` and its length; a leading NUL names the abstract
// namespace. False when the path does not fit.
bool unixAddress(const std::string& path, sockaddr_un& addr, socklen_t& len);

// A stream socket connected to `path`. Without a timeout the connect blocks;
// with one the socket is non-blocking and the connect waits at most that long.
Result<Fd> connectUnix(const std::string& path, std::optional<std::chrono::milliseconds> timeout = {});

// Sends all of `s`; false when the peer is gone (never SIGPIPE).
bool sendAll(int fd, const std::string& s);

}  // namespace velmora::platform::linuxos
