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
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/hostport.h"
#include "platform/files.h"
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
        result = fail(errorf("act as user %d: %s", uid, std::strerror(errno)));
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

Result<void> asCaller(const LoopbackCaller& caller, const std::string& path,
                      const std::function<Result<void>()>& work) {
  auto owner = loopbackSocketOwner(caller);
  if (!owner) return fail(owner.error());
  return runAsAccount(*owner, path, work);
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
