// TCP throughput through the tunnel that the real service brings up, against
// the same transfer over the bare veth pair beneath it, in one run, in
// network namespaces of its own (root); and the resident memory of the
// service and of its WireGuard device process while the tunnel carries it.
//
//   awg_tunnel_bench [SECONDS] [ROUNDS]   (default 5 s per transfer, 3 rounds)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "awg_netns/lab.h"
#include "base/format.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

// Mbit/s received by the server, or a negative number when iperf3 failed.
double iperf(const std::string& server, double seconds) {
  // iperf3 runs with -J so that its whole report arrives on stdout as one JSON document; -t gets
  // the seconds rounded to a whole number, so 2.6 becomes "3".
  auto r = cmd({"iperf3", "-c", server, "-t", sformat("%.0f", seconds), "-J"});
  // Parsing with exceptions off means non-JSON output, such as iperf3's own error text, yields a
  // discarded value instead of throwing, and the next check catches it.
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || doc.is_discarded() || !doc.contains("end")) {
    std::fprintf(stderr, "iperf3 -c %s failed: %s\n", server.c_str(), r.out.c_str());
    return -1;
  }
  // Only the receiver's sum is used, so the rate is what the server actually got; for example,
  // 940000000 bit/s divided by 1e6 gives 940.0 Mbit/s.
  return doc["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

// Reads the VmRSS line of /proc/<pid>/status; atol skips the spaces after the label and stops at "
// kB", so the value is in KiB. Returns -1 when the file cannot be read or has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Gathers the direct children of pid from the children file of each of its threads; the error_code
// overload makes a vanished process give an empty list instead of throwing.
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper of the two middle values for an even count: {1,2,3,4} gives index 2, which is
  // 3. An empty vector gives 0, and failed runs (-1) sort to the front.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, non-numeric, zero or negative argument falls back to the default; the same holds
  // for the rounds on the next line.
  const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 5.0;
  const int rounds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
  std::string why;
  // Everything after this point runs in the namespace entered here; if that fails, the program
  // ends with 1 before creating anything.
  if (!enterOwnNetns(&why)) {
    std::fprintf(stderr, "awg_tunnel_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string dir = tempDir("velmora-awg-bench");
  std::filesystem::create_directories(dir + "/cfg");
  std::filesystem::create_directories(dir + "/uapi");
  ::chmod(dir.c_str(), 0755);
  int status = 1;
  {
    TunnelLab lab(dir);
    if (auto err = lab.setUp(); !err.empty()) {
      std::fprintf(stderr, "awg_tunnel_bench: %s\n", err.c_str());
      // This early return skips the removal at the end of main, so the directory is removed here.
      std::filesystem::remove_all(dir);
      return 1;
    }
    const int port = freePort();
    auto cfg =
        nlohmann::json::parse(slurp(std::string(VELMORA_SOURCE_DIR) + "/scripts/loopback.deploy.json"));
    // The copied loopback deploy file is pointed at a free port and at socket and token folders
    // inside the temporary directory, so this run shares no paths with others.
    cfg["ServicePort"] = port;
    cfg["WireGuardSocketDir"] = dir + "/uapi";
    cfg["ServiceTokenFolder"] = dir + "/admin";  // started here: the service makes its own token
    std::ofstream(dir + "/deploy.json") << cfg.dump();
    // setpriv: both die with the benchmark, however it ends.
    Proc svc("/usr/bin/setpriv", {"--pdeathsig", "KILL", "--", VELMORA_BIN, "--server"},
             {{"VELMORA_DEPLOY", dir + "/deploy.json"}, {"XDG_CONFIG_HOME", dir + "/cfg"}, {"HOME", dir}},
             dir);
    // nsenter joins the peer's network and mount namespaces through its pid, so the iperf3 server
    // listens on the peer side of the veth pair and of the tunnel.
    Proc iperfServer("/usr/bin/nsenter",
                     withTest({"-t", std::to_string(lab.peer.pid()), "-n", "-m", "--", "iperf3", "-s"}, 5),
                     {}, dir);
    // The token path is the file that the service writes into dir/admin when it starts; the result
    // of create is dereferenced without a check.
    auto client = *grpcclient::ServiceClient::create(sformat("127.0.0.1:%d", port),
                                                     {dir + "/admin/" + grpcclient::kTokenFileName});
    // Retries HealthCheck, each call bounded to 2 s, until it answers "ok" or eventually gives up.
    bool healthy = eventually([&] {
      auto h = client->HealthCheck(withTimeout(Context::background(), 2s).first);
      return h && *h == "ok";
    });
    // The stream lives on this one-hour context; cancel() at the end is what ends it.
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::hours(1));
    velmoraserver::AWGConfiguration req;
    req.set_clientconfig(lab.clientConfig("0.0.0.0/1, 128.0.0.0/1"));
    req.set_serveripv4(TunnelLab::kEndpoint);
    // When the service never became healthy, no stream is opened; first then stays empty and the
    // failure branch below runs.
    auto stream = healthy ? client->ConnectAWGStream(ctx, req) : nullptr;
    auto first = stream ? stream->recv() : std::nullopt;
    // Success needs both the first stream message "awg-on" and a ping answer from the server's
    // tunnel address within 10 s.
    if (!first || first->state() != "awg-on" || !ping(TunnelLab::kServerTunnel4, 10s)) {
      std::fprintf(stderr, "awg_tunnel_bench: the tunnel did not come up\n%s\n", svc.err().c_str());
    } else {
      std::vector<double> veth, tunnel;
      // Each round measures the veth pair and then the tunnel, so both series see the same
      // conditions over the run.
      for (int i = 0; i < rounds; ++i) {
        veth.push_back(iperf(TunnelLab::kPeerVeth, seconds));
        tunnel.push_back(iperf(TunnelLab::kServerTunnel4, seconds));
      }
      long device = -1;
      // The device figure is the largest resident size among the service's direct children, or -1
      // if it has none.
      for (pid_t c : children(svc.pid())) device = std::max(device, rssKiB(c));
      const double v = median(veth), t = median(tunnel);
      std::printf("TCP over the bare veth pair:  %9.1f Mbit/s (median of %d x %.0f s)\n", v, rounds, seconds);
      std::printf("TCP through the tunnel:       %9.1f Mbit/s\n", t);
      std::printf("tunnel / veth:                %9.3f\n", v > 0 ? t / v : 0.0);
      std::printf("service resident memory:      %9ld KiB\n", rssKiB(svc.pid()));
      std::printf("device (wireguard-go) memory: %9ld KiB\n", device);
      // A failed transfer records -1; a median of 0 or below for either series makes the exit
      // status 1.
      status = v > 0 && t > 0 ? 0 : 1;
    }
    // The stream's context is cancelled and the stream dropped before SIGTERM, so the tunnel
    // request ends before the service is told to stop.
    cancel();
    stream.reset();
    svc.signal(SIGTERM);
    svc.wait();
  }
  // The directory is removed only after the block closes, once the lab and both processes have
  // been destroyed.
  std::filesystem::remove_all(dir);
  return status;
}
