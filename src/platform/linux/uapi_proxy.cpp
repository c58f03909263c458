/*
 * Serves a per-tunnel UAPI socket in a folder only root can change and relays each accepted
 * connection to the device's own socket. listenUAPI checks the folder, clears a stale socket file
 * and binds with mode 0600. LinuxUAPIListener then accepts only peers whose uid is 0, and
 * proxyUAPI copies bytes between that peer and the device. The listener's close wakes a blocked
 * accept through a pipe and removes the socket file only if it is still the one bound here.
 */
#include "platform/linux/uapi_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/errno_error.h"
#include "platform/linux/fd.h"
#include "platform/linux/unix_socket.h"

namespace velmora::platform::linuxos {

namespace {

namespace fs = std::filesystem;

// Carries the accepted socket to proxyUAPI, which reaches it through a dynamic_cast.
class LinuxUAPIConnection final : public UAPIConnection {
public:
  explicit LinuxUAPIConnection(Fd fd) : fd(std::move(fd)) {}
  Fd fd;
};

class LinuxUAPIListener final : public UAPIListener {
public:
  LinuxUAPIListener(Fd fd, std::string path, ino_t inode)
      : fd_(std::move(fd)), path_(std::move(path)), inode_(inode) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~LinuxUAPIListener() override {
    close();
    for (int f : wake_) {
      if (f >= 0) ::close(f);
    }
  }

  Result<std::unique_ptr<UAPIConnection>> accept() override {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (closed()) return fail(Error("UAPI listener closed"));
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("poll"));
      }
      if (fds[1].revents || closed()) return fail(Error("UAPI listener closed"));
      Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errnoError("accept"));
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // A peer whose credentials cannot be read, or whose uid is not 0, ends this call with an
      // error rather than a wait for the next connection; its socket is dropped with c.
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
        return fail(Error(sformat("UAPI: refused a connection from uid %d", cred.uid)));
      }
      return std::unique_ptr<UAPIConnection>(std::make_unique<LinuxUAPIConnection>(std::move(c)));
    }
  }

  bool closed() const override { return closed_; }

  void close() override {
    if (closed_.exchange(true)) return;
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    struct stat st {};
    // The path is unlinked only while its inode matches the one recorded after bind, so a socket
    // that a later listener has placed at the same path stays.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

private:
  Fd fd_;
  std::string path_;
  ino_t inode_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

// A folder only root can change, or an error saying why not.
Result<void> rootOnlyFolder(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(sformat("create %s: %s", dir, ec.message())));
    ::chmod(dir.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("stat " + dir));
  // lstat does not follow links, so a symlink fails the directory test. The folder must also be
  // owned by root and carry no group or other write bit.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return fail(Error(sformat("%s is not a folder that only root can change", dir)));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<UAPIListener>> listenUAPI(const std::string& dir, const std::string& name) {
  if (auto ok = rootOnlyFolder(dir); !ok) return fail(ok.error());
  const std::string path = dir + "/" + name + ".sock";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket that still accepts a connection belongs to a live listener. Anything else at the
    // path is removed so that bind can succeed.
    if (S_ISSOCK(st.st_mode) && connectUnix(path)) return fail(Error(sformat("%s is in use", path)));
    ::unlink(path.c_str());  // left by a process that ended without closing it
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errnoError("socket"));
  sockaddr_un addr;
  socklen_t len = 0;
  if (!unixAddress(path, addr, len)) return fail(Error("socket path too long: " + path));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return fail(errnoError("bind " + path));
  }
  // Root alone may connect: the socket's mode, and the peer check on accept.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd.get(), 16) != 0) {
    // The inode read just before, after chmod, is what close later compares against, so a failure
    // here unlinks the file it just bound.
    auto e = errnoError("listen " + path);
    ::unlink(path.c_str());
    return fail(e);
  }
  return std::unique_ptr<UAPIListener>(std::make_unique<LinuxUAPIListener>(std::move(fd), path, st.st_ino));
}

void proxyUAPI(UAPIConnection& conn, const std::string& control, int closing) {
  auto* c = dynamic_cast<LinuxUAPIConnection*>(&conn);
  if (!c) return;
  auto device = connectUnix(control);
  if (!device) return;
  // Bytes flow both ways until either side hangs up or the device closes.
  pollfd fds[3] = {{c->fd.get(), POLLIN, 0}, {device->get(), POLLIN, 0}, {closing, POLLIN, 0}};
  char buf[8192];
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The closing descriptor is checked first, so a shutdown ends the relay even while data is
    // waiting.
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // A zero or failed recv means that side hung up, and a failed send means the other side did;
      // either ends the relay. Each chunk of at most 8192 bytes is sent whole before the next
      // poll.
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace velmora::platform::linuxos
