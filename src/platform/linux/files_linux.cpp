/*
 * File helpers: replacing a file atomically through a temporary beside it, creating a folder path
 * with mode 0700, and reading a regular file up to a size limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/errno_error.h"
#include "platform/files.h"

namespace velmora::platform {

Result<void> writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  // The temporary sits in the target's folder so rename stays within one file system; the pid
  // suffix keeps two processes apart.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary's name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(errnoError(sformat("open %s", tmp)));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we asked for
  size_t off = 0;
  // write may write less than asked, so the loop continues from off until all of data is written.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(errnoError(sformat("write %s", tmp), err));
    }
    off += static_cast<size_t>(n);
  }
  // The data reaches the disk before rename makes it visible under path; a failed close is
  // reported the same way as a failed sync.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError(sformat("sync %s", tmp), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError(sformat("rename %s", path), err));
  }
  return {};
}

}  // namespace velmora::platform

namespace velmora::platform {

Result<void> makePrivateDirs(const std::string& path) {
  if (path.empty()) return fail("create folder: empty path");
  // Walk down from the root, creating what is missing.
  size_t pos = path[0] == '/' ? 1 : 0;
  // Example: "/a/b" makes "/a" then "/a/b", and "a/b" makes "a" then "a/b"; a trailing slash names
  // the same folder again, which is then found existing.
  while (true) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    if (!part.empty() && part != "/") {
      // Only newly made folders get 0700; existing ones keep their mode.
      if (::mkdir(part.c_str(), 0700) == 0) {
        ::chmod(part.c_str(), 0700);  // independent of the umask
      } else if (errno != EEXIST) {
        return fail(errnoError(sformat("mkdir %s", part)));
      } else {
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return fail(errorf("mkdir %s: not a folder", part));
        }
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return {};
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat check then rejects; all
  // checks use the opened descriptor, not the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errnoError(sformat("open %s", path)));
  struct Closer {
    int fd;
    // Closes the descriptor on every return below.
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError(sformat("stat %s", path)));
  if (!S_ISREG(st.st_mode)) return fail(errorf("%s: not a regular file", path));
  // A file already over the limit fails before any read.
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    return fail(errorf("%s: larger than %d bytes", path, limit));
  }
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError(sformat("read %s", path)));
    if (n == 0) return data;
    // The file may grow while it is read: the limit holds for what is read.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return fail(errorf("%s: larger than %d bytes", path, limit));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace velmora::platform
