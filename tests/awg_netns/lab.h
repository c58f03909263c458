#pragma once
// A two-namespace network for tunnel tests, made by the test itself: this
// process moves into a fresh network namespace of its own (the "client"), a
// child holds a second one (the "peer", with a private /run), a veth pair
// joins them, and the peer runs Debian's wireguard-go as the tunnel's
// server. The machine's own network is never touched; everything vanishes
// with the processes that hold it, however the test ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/proc.h"

extern char** environ;

namespace velmora::testing {

// Whether this process has entered its own network namespace (netns_env.cpp);
// `why` says why not.
bool netnsReady(std::string* why);

inline bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

struct CmdResult {
  int status = -1;  // exit status; -1 when it could not run
  std::string out;  // standard output and error
};

// Runs argv without a shell and waits for it (at most 30 s).
inline CmdResult cmd(const std::vector<std::string>& argv) {
  CmdResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> store(argv);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.out = std::string("cannot run ") + argv[0];
    return r;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Moves this process into a network namespace of its own. Call it before any
// thread starts: threads started later inherit it, earlier ones do not.
inline bool enterOwnNetns(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root (network namespaces)";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  auto lo = cmd({"ip", "link", "set", "lo", "up"});
  if (lo.status != 0) {
    *why = "ip link set lo up: " + lo.out;
    return false;
  }
  return true;
}

// A network namespace (and a mount namespace with a private /run) held by a
// child process that dies with this one.
class PeerNamespace {
public:
  PeerNamespace() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      char ok = 0;
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent &&
          ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0) {
        ok = 1;
      }
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      if (!ok) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1) ready_ = true;
    ::close(ready[0]);
  }
  ~PeerNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // argv run inside the namespace.
  std::vector<std::string> in(std::vector<std::string> argv) const {
    std::vector<std::string> all = {"nsenter", "-t", std::to_string(pid_), "-n", "-m", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// argv with `setpriv --pdeathsig KILL --` inserted at `at`: the program dies
// with the test process even when that is killed.
inline std::vector<std::string> withTest(std::vector<std::string> argv, std::size_t at = 0) {
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at),
              {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  return argv;
}

// The client namespace's network state as text, for before/after checks.
inline std::string networkState() {
  std::string out;
  for (const auto& argv : std::vector<std::vector<std::string>>{{"ip", "-o", "link", "show"},
                                                                {"ip", "-o", "addr", "show"},
                                                                {"ip", "-4", "route", "show", "table", "all"},
                                                                {"ip", "-6", "route", "show", "table", "all"},
                                                                {"ip", "-4", "rule", "show"},
                                                                {"ip", "-6", "rule", "show"}}) {
    out += "$";
    for (const auto& a : argv) out += " " + a;
    out += "\n" + cmd(argv).out;
  }
  std::ifstream mark("/proc/sys/net/ipv4/conf/all/src_valid_mark");
  out += "src_valid_mark " + std::string(std::istreambuf_iterator<char>(mark), {});
  return out;
}

// Echo request and reply over a raw ICMP socket: true when `address`
// answered within `limit`.
inline bool ping(const std::string& address, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                    v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  const uint16_t id = static_cast<uint16_t>(::getpid());
  unsigned char pkt[16] = {};
  pkt[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
  pkt[4] = static_cast<unsigned char>(id >> 8);
  pkt[5] = static_cast<unsigned char>(id);
  pkt[7] = 1;
  if (!v6) {  // the kernel sums ICMPv6 itself
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof pkt; i += 2) sum += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    pkt[2] = static_cast<unsigned char>(sum >> 8);
    pkt[3] = static_cast<unsigned char>(sum);
  }
  bool answered = false;
  auto end = std::chrono::steady_clock::now() + limit;
  auto nextSend = std::chrono::steady_clock::now();
  while (!answered && std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= nextSend) {
      ::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), len);
      nextSend += std::chrono::milliseconds(500);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char buf[1500];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // IPv4 raw sockets see the IP header; ICMPv6 ones do not.
    size_t off = v6 ? 0 : static_cast<size_t>((buf[0] & 0x0f) * 4);
    if (n >= static_cast<ssize_t>(off + 8) && buf[off] == (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY) &&
        buf[off + 4] == pkt[4] && buf[off + 5] == pkt[5]) {
      answered = true;
    }
  }
  ::close(fd);
  return answered;
}

// Sends `bytes` over TCP from this namespace to a listener that a thread runs
// inside the peer's namespace; true when the listener got all of them.
inline bool tcpTransfer(const PeerNamespace& peer, const std::string& address, uint16_t port, size_t bytes) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  size_t received = 0;
  std::thread server([&] {
    std::string ns = "/proc/" + std::to_string(peer.pid()) + "/ns/net";
    int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    char ok = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
    if (nsfd >= 0) ::close(nsfd);
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ok = ok && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0;
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    if (ok) {
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 15000) == 1) {
        int c = ::accept(l, nullptr, nullptr);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) received += static_cast<size_t>(n);
        ::close(c);
      }
    }
    ::close(l);
  });
  char ok = 0;
  [[maybe_unused]] auto r = ::read(ready[0], &ok, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  bool sent = false;
  if (ok) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<char> chunk(65536, 'v');
      size_t left = bytes;
      sent = true;
      while (left > 0 && sent) {
        ssize_t n = ::write(s, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0)
          sent = false;
        else
          left -= static_cast<size_t>(n);
      }
    }
    ::close(s);
  }
  server.join();
  return sent && received == bytes;
}

// The peer side of the tunnel: a veth pair from this namespace into the
// peer's, and wireguard-go serving there. Addresses are private to the two
// namespaces, so fixed ones serve; names carry the pid all the same.
class TunnelLab {
public:
  static constexpr const char* kPeerVeth = "10.77.0.1";
  static constexpr const char* kClientVeth = "10.77.0.2";
  // The server's endpoint is off-link (on the peer's loopback): its packets
  // follow the default route, which only the socket binding keeps out of the
  // tunnel.
  static constexpr const char* kEndpoint = "172.31.77.1";
  static constexpr const char* kPeerVeth6 = "fd77::1";
  static constexpr const char* kClientVeth6 = "fd77::2";
  // Outside the tunnel by exclude routes only.
  static constexpr const char* kExcluded = "203.0.113.1";
  static constexpr const char* kExcluded6 = "2001:db8::1";
  static constexpr const char* kServerTunnel4 = "10.66.0.1";
  static constexpr const char* kServerTunnel6 = "fd66::1";
  static constexpr int kPort = 51820;

  explicit TunnelLab(const std::string& dir) : dir_(dir) {
    const std::string tag = std::to_string(::getpid());
    vethClient = "vc" + tag;
    vethPeer = "vp" + tag;
    serverIf = "wgp" + tag;
  }
  ~TunnelLab() { server_.reset(); }

  // Empty on success, else what went wrong.
  std::string setUp() {
    if (auto why = linkUp(); !why.empty()) return why;
    return serveWireGuard();
  }

  // The veth pair and the addresses, without a tunnel server.
  std::string linkUp() {
    if (!peer.ready()) return "peer namespace not created";
    const std::string p = std::to_string(peer.pid());
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", vethClient, "type", "veth", "peer", "name", vethPeer},
        {"ip", "link", "set", vethPeer, "netns", p},
        {"ip", "addr", "add", std::string(kClientVeth) + "/24", "dev", vethClient},
        {"ip", "link", "set", vethClient, "up"},
        {"ip", "route", "add", "default", "via", kPeerVeth, "dev", vethClient},
        peer.in({"ip", "link", "set", "lo", "up"}),
        peer.in({"ip", "addr", "add", std::string(kPeerVeth) + "/24", "dev", vethPeer}),
        peer.in({"ip", "link", "set", vethPeer, "up"}),
        peer.in({"ip", "addr", "add", std::string(kEndpoint) + "/32", "dev", "lo"}),
        peer.in({"ip", "addr", "add", std::string(kExcluded) + "/32", "dev", "lo"}),
        {"ip", "-6", "addr", "add", std::string(kClientVeth6) + "/64", "dev", vethClient, "nodad"},
        {"ip", "-6", "route", "add", "default", "via", kPeerVeth6, "dev", vethClient},
        peer.in({"ip", "-6", "addr", "add", std::string(kPeerVeth6) + "/64", "dev", vethPeer, "nodad"}),
        peer.in({"ip", "-6", "addr", "add", std::string(kExcluded6) + "/128", "dev", "lo"}),
    };
    for (const auto& s : steps) {
      if (auto r = cmd(s); r.status != 0) return s[0] + " " + s[s.size() > 3 ? 3 : 1] + ": " + r.out;
    }
    // The link-local address settles first, so that states compare.
    if (!eventually([] { return cmd({"ip", "-o", "addr", "show", "tentative"}).out.empty(); })) {
      return "addresses stay tentative";
    }
    return "";
  }

  std::string serveWireGuard() {
    const std::string p = std::to_string(peer.pid());
    serverKey = genkey();
    clientKey = genkey();
    if (serverKey.empty() || clientKey.empty()) return "wg genkey failed";
    std::ofstream(dir_ + "/server.key") << serverKey << "\n";
    // Every process a test starts dies with it, however the test ends.
    server_ = std::make_unique<Proc>(
        "/usr/bin/nsenter", withTest({"-t", p, "-n", "-m", "--", "wireguard-go", "-f", serverIf}, 5),
        std::map<std::string, std::string>{{"WG_PROCESS_FOREGROUND", "1"}}, dir_);
    if (!eventually(
            [&] {
              return cmd(peer.in({"wg", "show", serverIf})).status == 0;
            },
            std::chrono::seconds(10))) {
      return "wireguard-go did not start: " + server_->err();
    }
    const std::vector<std::vector<std::string>> wg = {
        peer.in({"wg", "set", serverIf, "listen-port", std::to_string(kPort), "private-key",
                 dir_ + "/server.key", "peer", pubkey(clientKey), "allowed-ips", "10.66.0.2/32,fd66::2/128"}),
        peer.in({"ip", "addr", "add", std::string(kServerTunnel4) + "/24", "dev", serverIf}),
        peer.in({"ip", "addr", "add", std::string(kServerTunnel6) + "/64", "dev", serverIf}),
        peer.in({"ip", "link", "set", serverIf, "up"}),
    };
    for (const auto& s : wg) {
      if (auto r = cmd(s); r.status != 0) return "server set-up: " + r.out;
    }
    return "";
  }

  // A client configuration for this server; `extraInterface` lines go into
  // the [Interface] section.
  std::string clientConfig(const std::string& allowedIPs, const std::string& extraInterface = "") const {
    return "[Interface]\n"
           "PrivateKey = " +
           clientKey +
           "\n"
           "Address = 10.66.0.2/32, fd66::2/128\n" +
           extraInterface +
           "\n[Peer]\n"
           "PublicKey = " +
           pubkey(serverKey) +
           "\n"
           "AllowedIPs = " +
           allowedIPs +
           "\n"
           "Endpoint = " +
           kEndpoint + ":" + std::to_string(kPort) +
           "\n"
           "PersistentKeepalive = 25\n";
  }

  std::string serverState() const { return cmd(peer.in({"wg", "show", serverIf})).out; }

  PeerNamespace peer;
  std::string vethClient, vethPeer, serverIf;
  std::string serverKey, clientKey;

private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  static std::string genkey() {
    auto r = cmd({"wg", "genkey"});
    return r.status == 0 ? trimmed(r.out) : "";
  }
  static std::string pubkey(const std::string& key) {
    // wg pubkey reads the key from standard input.
    int fds[2];
    if (::pipe(fds) != 0) return "";
    std::string in = key + "\n";
    [[maybe_unused]] auto w = ::write(fds[1], in.data(), in.size());
    ::close(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out[2];
    if (::pipe(out) != 0) return "";
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>("wg"), const_cast<char*>("pubkey"), nullptr};
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "wg", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    ::close(out[1]);
    std::string result;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return trimmed(result);
  }

  std::string dir_;
  std::unique_ptr<Proc> server_;
};

}  // namespace velmora::testing
