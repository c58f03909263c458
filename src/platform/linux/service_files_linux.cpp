#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_files.h"

namespace velmora::platform {

namespace {

struct InvokingUser {
  uid_t uid;
  gid_t gid;
  std::string home;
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
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &out) != 0 || !out || !out->pw_dir) {
    return std::nullopt;
  }
  return InvokingUser{out->pw_uid, out->pw_gid, out->pw_dir};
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

Result<void> makeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p(folder);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(errorf("mkdir %s: %s", cur.string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

Result<std::string> launchingUserConfigDir() {
  if (auto u = pkexecUser()) return u->home + "/.config";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<void> writeLaunchingUserFile(const std::string& folder, const std::string& name,
                                    const std::string& data) {
  std::optional<FsIdentity> as;
  if (auto u = pkexecUser()) as.emplace(u->uid, u->gid);
  if (auto r = makeFolder(folder); !r) return r;
  return writeFileAtomic(folder + "/" + name, data, 0600);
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
