// "VPN v2" through the real service, in network namespaces of its own
// (root): the same bulk TCP transfer (a) through the engine's SOCKS port
// directly and (b) from an application through the SOCKS tunnel adapter and
// the forwarder to that same SOCKS port, both ending at a sink behind the
// VLESS server; the service's resident memory with 100 connections open
// through the forwarder; and the time from ConnectVLESSStream to "on"
// against the engine's own start-up.
//
//   socks_tun_bench [MEGABYTES] [ROUNDS]   (default 512 MB per transfer, 3 rounds)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "awg_netns/lab.h"
#include "awg_netns/vless_lab.h"
#include "base/format.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "platform/child_process.h"
#include "vpnmanager/service/engine_dialect.h"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The sink listens on this port in the peer's namespace; both SOCKS requests and direct
// connections target it.
constexpr std::uint16_t kSinkPort = 5201;

// Reads the VmRSS line of /proc/<pid>/status in KiB, or returns -1 if the file cannot be read or
// has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper middle value for even counts; an empty vector gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts what every connection to it brings, and holds connections open
// until their peer closes; runs in the peer's namespace.
class Sink {
public:
  // setns changes the namespace of the calling thread only, so the sink's own thread joins the
  // peer's network namespace while the rest of the program stays put.
  explicit Sink(const PeerNamespace& peer) {
    // The pipe lets the constructor block until the thread reports whether namespace entry, bind
    // and listen succeeded; if pipe fails, no thread starts and ok_ stays false.
    int ready[2];
    if (::pipe(ready) != 0) return;
    // peer is captured by reference but read only before the ready byte is written, while the
    // constructor is still waiting on the pipe.
    thread_ = std::thread([this, &peer, w = ready[1]] {
      const std::string ns = "/proc/" + std::to_string(peer.pid()) + "/ns/net";
      int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      char ok = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
      if (nsfd >= 0) ::close(nsfd);
      int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSinkPort);
      // The zeroed address binds to every local address on port 5201; a backlog of 256 leaves room
      // for the 100 held connections.
      ok = ok && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 256) == 0;
      // This single byte carries the result the constructor waits for, which is 1 only if every
      // step succeeded.
      [[maybe_unused]] auto n = ::write(w, &ok, 1);
      if (ok) serve(l);
      ::close(l);
    });
    char ok = 0;
    [[maybe_unused]] auto r = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ok_ = ok;
  }
  // serve checks stop_ after each poll, and poll waits at most 100 ms, so the join returns soon
  // after.
  ~Sink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint64_t bytes() const { return bytes_; }
  // Connections accepted and not yet closed by their peer.
  int open() const { return open_; }

private:
  // fds[0] is always the listener; entries from index 1 onward are accepted connections.
  void serve(int l) {
    std::vector<pollfd> fds{{l, POLLIN, 0}};
    std::vector<char> buf(1 << 18);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      // Walks backward down to index 1, so erasing an entry never shifts ones not yet visited, and
      // the listener at index 0 is never read or removed.
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Data is only counted, in reads of up to 256 KiB.
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n > 0) {
          bytes_ += static_cast<std::uint64_t>(n);
        } else {
          ::close(fds[i].fd);
          // A zero-byte read (the peer closed) or an error closes the connection and drops it from
          // the poll set.
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          --open_;
        }
      }
      // At most one new connection is accepted per poll round.
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          ++open_;
        }
      }
    }
    // On stop the remaining connections are closed; the listener is closed by the thread after
    // serve returns.
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> open_{0};
  bool ok_ = false;
};

// A blocking IPv4 connect; returns the socket or -1 on failure.
int connectTo(const std::string& address, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Loops over short reads; end of file or an error returns false.
bool readExactly(int s, std::uint8_t* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(s, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A connection to the sink through the SOCKS5 port, or -1.
int connectViaSocks(int socksPort) {
  int s = connectTo("127.0.0.1", static_cast<std::uint16_t>(socksPort));
  if (s < 0) return -1;
  // The greeting is version 5, one method, method 0 (no authentication); the 2-byte reply must
  // have 0 in its second byte.
  std::uint8_t hello[] = {5, 1, 0}, reply[10];
  in_addr dst{};
  ::inet_pton(AF_INET, VlessLab::kBehind, &dst);
  // A CONNECT request: version 5, command 1, reserved 0, address type 1 (IPv4), four address
  // bytes, then the port in network order, so 5201 becomes 0x14, 0x51.
  std::uint8_t req[10] = {5, 1, 0, 1};
  std::memcpy(req + 4, &dst, 4);
  req[8] = kSinkPort >> 8;
  req[9] = kSinkPort & 0xff;
  // The reply read here is 10 bytes, the length of a reply with an IPv4 bound address; a nonzero
  // second byte means the proxy refused.
  if (::write(s, hello, 3) != 3 || !readExactly(s, reply, 2) || reply[1] != 0 || ::write(s, req, 10) != 10 ||
      !readExactly(s, reply, 10) || reply[1] != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// MB/s of `bytes` written on `s` until the sink has counted them all.
double transfer(const Sink& sink, int s, std::uint64_t bytes) {
  if (s < 0) return -1;
  // The sink's counter is shared by every connection, so progress is measured from this baseline.
  const std::uint64_t start = sink.bytes();
  std::vector<char> chunk(1 << 16, 'v');
  const auto t0 = Clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    // Writes up to 64 KiB at a time; a short write reduces `left` only by what was written.
    const ssize_t n = ::write(s, chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
    if (n <= 0) {
      ::close(s);
      return -1;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  // Timing runs until the sink has counted every byte, at most 60 s, so the rate covers delivery
  // and not just buffering; 512 MiB (536870912 bytes) in 2 s gives about 268.4 MB/s in decimal
  // megabytes.
  const auto end = Clock::now() + 60s;
  while (sink.bytes() - start < bytes && Clock::now() < end) std::this_thread::sleep_for(1ms);
  const bool all = sink.bytes() - start >= bytes;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(s);
  // If not every byte arrived within the wait, the transfer reports -1.
  return all ? static_cast<double>(bytes) / 1e6 / secs : -1;
}

// Milliseconds until the engine's start-up line, started as the service starts it.
double engineOwnStart(const std::string& config) {
  auto launcher = platform::makeNativeChildLauncher();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  platform::ChildSpec spec;
  // The engine reads its configuration from standard input; the line callback watches its output
  // for a line ending in " started".
  spec.program = "v2ray";
  spec.args = {"-config", "stdin:"};
  spec.input = config;
  const auto t0 = Clock::now();
  auto child = launcher->start(spec, [&](const std::string& line) {
    if (!line.ends_with(" started")) return;
    std::lock_guard lk(mu);
    started = true;
    cv.notify_all();
  });
  if (!child) return -1;
  std::unique_lock lk(mu);
  // Waits at most 10 s for that line; the elapsed time is taken whether or not it came.
  const bool ok = cv.wait_for(lk, 10s, [&] { return started; });
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  lk.unlock();
  (*child)->stop(3s);
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The megabyte count becomes bytes through a shift by 20 below; a missing or non-positive
  // argument gives 512.
  const std::uint64_t megabytes = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 512;
  const int rounds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
  std::string why;
  if (!enterOwnNetns(&why)) {
    std::fprintf(stderr, "socks_tun_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string dir = tempDir("velmora-socks-bench");
  std::filesystem::create_directories(dir + "/cfg");
  int status = 1;
  {
    TunnelLab lab(dir);
    VlessLab vless(lab, dir);
    if (auto err = vless.setUp(); !err.empty()) {
      std::fprintf(stderr, "socks_tun_bench: %s\n", err.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    Sink sink(lab.peer);
    const int port = freePort(), socksPort = freePort();
    auto cfg =
        nlohmann::json::parse(slurp(std::string(VELMORA_SOURCE_DIR) + "/scripts/loopback.deploy.json"));
    cfg["ServicePort"] = port;
    cfg["ServiceTokenFolder"] = dir + "/admin";  // started without a client: its own token there
    std::ofstream(dir + "/deploy.json") << cfg.dump();
    Proc svc("/usr/bin/setpriv", {"--pdeathsig", "KILL", "--", VELMORA_BIN, "--server"},
             {{"VELMORA_DEPLOY", dir + "/deploy.json"}, {"XDG_CONFIG_HOME", dir + "/cfg"}, {"HOME", dir}},
             dir);
    auto client = *grpcclient::ServiceClient::create(
        sformat("127.0.0.1:%d", port), grpcclient::localServiceTokenFiles(dir + "/cfg", dir + "/admin"));
    // Healthy needs the sink to be listening as well as the service to answer "ok".
    const bool healthy = sink.ok() && eventually([&] {
                           auto h = client->HealthCheck(withTimeout(Context::background(), 2s).first);
                           return h && *h == "ok";
                         });
    const std::string config = VlessLab::clientConfig(socksPort).dump();
    // Builds the VLESS request for the same configuration and SOCKS port; withTun asks for the
    // SOCKS tunnel adapter.
    auto request = [&](bool withTun) {
      velmoraserver::VLESSConfiguration req;
      req.set_vlessconfigjson(config);
      req.set_serveripv4(TunnelLab::kEndpoint);
      req.set_port(socksPort);
      req.set_withsockstun(withTun);
      return req;
    };

    // Start-up: the service's "on" against the engine's own start-up line.
    std::vector<double> viaService, own;
    // If the configuration cannot be converted for this engine dialect, no own start-up samples
    // are taken.
    const auto engineConfig = vpnmanager::configForEngine(
        {"V2Ray", "4.34.0", vpnmanager::EngineDialect::V2Ray4}, nlohmann::ordered_json::parse(config));
    for (int i = 0; healthy && i < rounds; ++i) {
      auto [ctx, cancel] = withTimeout(Context::background(), 60s);
      const auto t0 = Clock::now();
      // Only a first message with state "on" is timed; any other outcome adds no sample.
      auto stream = client->ConnectVLESSStream(ctx, request(false));
      auto first = stream->recv();
      if (first && first->state() == "on")
        viaService.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Cancelling and then draining the stream until it ends lets the service finish stopping the
      // engine.
      cancel();
      while (stream->recv()) {
      }
      stream.reset();
      // The engine's SOCKS port is free again before the next start.
      eventually([&] { return !portAccepts(socksPort); }, 5s);
      if (engineConfig) own.push_back(engineOwnStart(engineConfig->dump()));
      // Waits again after the standalone engine stops, so the next service start finds the SOCKS
      // port free.
      eventually([&] { return !portAccepts(socksPort); }, 5s);
    }

    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::hours(1));
    // This second stream, with the adapter on, is kept open for the transfers and the memory
    // figures.
    auto stream = healthy ? client->ConnectVLESSStream(ctx, request(true)) : nullptr;
    auto first = stream ? stream->recv() : std::nullopt;
    if (!first || first->state() != "on") {
      std::fprintf(stderr, "socks_tun_bench: the SOCKS tunnel did not come up\n%s\n", svc.err().c_str());
    } else {
      const std::uint64_t bytes = megabytes << 20;
      std::vector<double> direct, tunnel;
      // (a) makes a SOCKS handshake to the sink; (b) connects straight to the address behind the
      // server, a path the code expects the adapter and forwarder to carry.
      for (int i = 0; i < rounds; ++i) {
        direct.push_back(transfer(sink, connectViaSocks(socksPort), bytes));
        tunnel.push_back(transfer(sink, connectTo(VlessLab::kBehind, kSinkPort), bytes));
      }
      // Baseline memory with the tunnel up and no connections held.
      const long idle = rssKiB(svc.pid());
      std::vector<int> held;
      for (int i = 0; i < 100; ++i) held.push_back(connectTo(VlessLab::kBehind, kSinkPort));
      // Waits up to 20 s for the sink to count 100 open connections.
      const bool allOpen = eventually([&] { return sink.open() >= 100; }, 20s);
      // Some traffic on each, so that every relay has moved data.
      for (int s : held) [[maybe_unused]] auto n = ::write(s, "ping", 4);
      std::this_thread::sleep_for(1s);
      // Read after a one-second pause so the relays have moved their data.
      const long loaded = rssKiB(svc.pid());
      for (int s : held) ::close(s);

      const double a = median(direct), b = median(tunnel);
      std::printf("(a) through the SOCKS port:            %9.1f MB/s (median of %d x %llu MB)\n", a, rounds,
                  static_cast<unsigned long long>(megabytes));
      std::printf("(b) through the adapter and forwarder: %9.1f MB/s\n", b);
      std::printf("b / a:                                 %9.3f\n", a > 0 ? b / a : 0.0);
      std::printf("service memory, tunnel idle:           %9ld KiB\n", idle);
      std::printf("service memory, 100 connections:       %9ld KiB (+%ld KiB)%s\n", loaded, loaded - idle,
                  allOpen ? "" : " (not all of them open)");
      std::printf("ConnectVLESSStream to \"on\":            %9.1f ms (median of %zu)\n", median(viaService),
                  viaService.size());
      std::printf("engine's own start-up line:            %9.1f ms (median of %zu)\n", median(own),
                  own.size());
      // A failed transfer records -1; the exit status is 0 only if both medians are positive.
      status = a > 0 && b > 0 ? 0 : 1;
    }
    // The stream ends before SIGTERM, and the service is waited for before the block closes.
    cancel();
    stream.reset();
    svc.signal(SIGTERM);
    svc.wait();
  }
  // The directory is removed after the lab, sink and processes have been destroyed.
  std::filesystem::remove_all(dir);
  return status;
}
