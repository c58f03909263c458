#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "platform/files.h"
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

Result<void> writeAdminOnlyFile(const std::string& folder, const std::string& name, const std::string& data) {
  if (auto r = makePrivateDirs(folder); !r) return r;
  // A folder someone else made (or may write) could hand the file to them.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errorf("stat %s: %s", folder, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(errorf("%s: not a folder that only its administrator may write", folder));
  }
  return writeFileAtomic(folder + "/" + name, data, 0600);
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
