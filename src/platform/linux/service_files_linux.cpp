#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.h"
#include "platform/service_files.h"

namespace velmora::platform {

namespace {

struct InvokingUser {
  uid_t uid;
  gid_t gid;
};

// pkexec leaves the invoking user's id in PKEXEC_UID; only meaningful when
// we actually run as root.
std::optional<InvokingUser> pkexecUser() {
  if (::geteuid() != 0) return std::nullopt;
  const char* v = std::getenv("PKEXEC_UID");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long uid = std::strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0' || uid == 0) return std::nullopt;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &out) != 0 || !out) return std::nullopt;
  return InvokingUser{out->pw_uid, out->pw_gid};
}

// Switches this thread's file-system identity for the life of the guard.
class FsIdentity {
public:
  FsIdentity(uid_t uid, gid_t gid) {
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  ~FsIdentity() {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;
};

}  // namespace

std::string adminTokenFolder() {
  return "/run/velmora";
}

namespace {

// A descriptor that closes itself.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// Whether a folder on the way to the token may stay where it is: only root
// (or this process's own user) may have made it, and nobody else may write
// in it, so nobody else can move or replace what lies below. A folder open
// to all with the sticky bit (/tmp) passes when root owns it: there nobody
// may rename or remove an entry that is not theirs.
bool safeAncestor(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 022) == 0) return true;
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

// Opens `folder` one name at a time from the root, never following a link
// and making what is missing (owner-only); every folder on the way must be
// a safe ancestor, and the folder itself this process's user's own and
// writable by that user only.
Result<int> openAdminFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return fail(errorf("%s: not an absolute path", folder));
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(errorf("open /: %s", std::strerror(errno)));
  std::string at;
  std::size_t pos = 1;
  for (;;) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(errorf("stat %s/: %s", at, std::strerror(errno)));
    if (!safeAncestor(st)) {
      return fail(errorf("%s/: a folder that others own or may write, on the way to %s", at, folder));
    }
    std::size_t slash = folder.find('/', pos);
    std::string name = folder.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? folder.size() : slash + 1;
    if (name.empty()) {
      if (pos >= folder.size()) break;
      continue;
    }
    if (name == "." || name == "..") return fail(errorf("%s: not a plain path", folder));
    at += "/" + name;
    int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) {
        ::fchmodat(dir.get(), name.c_str(), 0700, 0);  // independent of the umask
      } else if (errno != EEXIST) {
        return fail(errorf("mkdir %s: %s", at, std::strerror(errno)));
      }
      next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // ENOTDIR: a file or a link stands where the folder should be.
      return fail(errorf("open %s: %s", at, std::strerror(errno)));
    }
    dir.reset(next);
    if (pos >= folder.size()) break;
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(errorf("stat %s: %s", folder, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(errorf("%s: not a folder that only its administrator may write", folder));
  }
  return dir.release();
}

}  // namespace

Result<void> writeAdminOnlyFile(const std::string& folder, const std::string& name, const std::string& data) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(errorf("%q: not a file name", name));
  }
  auto opened = openAdminFolder(folder);
  if (!opened) return fail(opened.error());
  Fd dir(*opened);
  // Written beside the file and renamed over it, so a reader finds the old
  // token or the new one. A leftover of a killed run goes first (unlinkat
  // removes a link itself, never its target); the new file is created
  // afresh, never opened where something already stands.
  const std::string tmp = name + ".tmp-" + std::to_string(::getpid());
  const std::string path = folder + "/" + name;
  if (::unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(errorf("remove %s/%s: %s", folder, tmp, std::strerror(errno)));
  }
  Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(errorf("create %s/%s: %s", folder, tmp, std::strerror(errno)));
  ::fchmod(file.get(), 0600);  // the umask must not widen or narrow it
  std::size_t off = 0;
  int err = 0;
  while (off < data.size() && err == 0) {
    ssize_t n = ::write(file.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  file.reset();
  if (err == 0 && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(errorf("write %s: %s", path, std::strerror(err)));
  }
  return {};
}

Result<void> asLaunchingUser(const std::string&, const std::function<Result<void>()>& work) {
  std::optional<FsIdentity> as;
  if (auto u = pkexecUser()) as.emplace(u->uid, u->gid);
  return work();
}

Result<void> syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open %s: %s", path, std::strerror(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errorf("sync %s: %s", path, std::strerror(err)));
  return {};
}

}  // namespace velmora::platform
