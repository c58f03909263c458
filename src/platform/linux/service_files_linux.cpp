#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/hostport.h"
#include "platform/errno_error.h"
#include "platform/files.h"
#include "platform/linux/fd.h"
#include "platform/service_files.h"

namespace velmora::platform {

namespace {

// The owner of the local end `peer` of a TCP connection to 127.0.0.1:localPort,
// from the kernel's socket tables of this network namespace.
Result<uid_t> loopbackSocketOwner(const LoopbackCaller& caller) {
  std::string text = caller.peer;
  for (const char* scheme : {"ipv4:", "ipv6:"}) {
    if (text.starts_with(scheme)) text = text.substr(std::strlen(scheme));
  }
  std::string host, portText;
  if (!splitHostPort(text, host, portText))
    return fail(errorf("caller %q: not an address and port", caller.peer));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return fail(errorf("caller %q: bad port", caller.peer));
  }
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  if (!isV4 && ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
    return fail(errorf("caller %q: not an IP address", caller.peer));
  }
  // The kernel writes each 32-bit word of an address as it lies in memory.
  auto hexAddress = [](const void* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, static_cast<const std::uint8_t*>(bytes) + i, 4);
      out += sformat("%08X", word);
    }
    return out;
  };
  // A dual-stack socket shows an IPv4 end in its IPv6 table, mapped.
  if (isV4) {
    v6 = in6_addr{};
    v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
    std::memcpy(&v6.s6_addr[12], &v4, 4);
  }
  const std::string local4 = isV4 ? hexAddress(&v4, 4) + sformat(":%04X", port) : std::string();
  const std::string local6 = hexAddress(&v6, 16) + sformat(":%04X", port);
  const std::string remotePort = sformat(":%04X", caller.localPort);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid))
        continue;
      if ((localAddr == local4 || localAddr == local6) && remoteAddr.ends_with(remotePort) && state == "01") {
        return static_cast<uid_t>(uid);
      }
    }
  }
  return fail(errorf("caller %s: no such connection to port %d", caller.peer, caller.localPort));
}

// Runs `work` on a thread that takes on `uid`'s whole identity. The raw
// system calls change that thread alone (the C library's wrappers would
// change every thread of the service); the thread ends with the work.
Result<void> runAsAccount(uid_t uid, const std::string& path, const std::function<Result<void>()>& work) {
  gid_t gid = 65534;  // an account with no entry gets no group of anyone's
  std::vector<gid_t> groups;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    gid = found->pw_gid;
    int n = 64;
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      ::getgrouplist(found->pw_name, gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  }
  const bool same = uid == ::geteuid();
  if (!same && ::geteuid() != 0) return fail(errorf("cannot act as user %d", uid));
  Result<void> result;
  std::thread worker([&] {
    if (!same) {
      if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
          ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        result = fail(errnoError(sformat("act as user %d", uid)));
        return;
      }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != uid) {
      result = fail(errorf("%s: not the caller's own folder", path));
      return;
    }
    result = work();
  });
  worker.join();
  return result;
}

}  // namespace

std::string adminTokenFolder() {
  return "/run/velmora";
}

namespace {

using linuxos::Fd;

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
  if (dir.get() < 0) return fail(errnoError("open /"));
  std::string at;
  std::size_t pos = 1;
  for (;;) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(errnoError(sformat("stat %s/", at)));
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
        return fail(errnoError(sformat("mkdir %s", at)));
      }
      next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // ENOTDIR: a file or a link stands where the folder should be.
      return fail(errnoError(sformat("open %s", at)));
    }
    dir.reset(next);
    if (pos >= folder.size()) break;
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(errnoError(sformat("stat %s", folder)));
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
    return fail(errnoError(sformat("remove %s/%s", folder, tmp)));
  }
  Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(errnoError(sformat("create %s/%s", folder, tmp)));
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
    return fail(errnoError(sformat("write %s", path), err));
  }
  return {};
}

Result<void> asCaller(const LoopbackCaller& caller, const std::string& path,
                      const std::function<Result<void>()>& work) {
  auto owner = loopbackSocketOwner(caller);
  if (!owner) return fail(owner.error());
  return runAsAccount(*owner, path, work);
}

Result<void> syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(sformat("open %s", path)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoError(sformat("sync %s", path), err));
  return {};
}

}  // namespace velmora::platform
