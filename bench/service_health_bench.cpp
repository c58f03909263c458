// HealthCheck round trips per second over loopback with the service token,
// and the share of one CPU the real service uses while a client polls it
// every 100 ms, as the client does for its whole life.
//
//   service_health_bench [SECONDS]   (default 5 per measurement)
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "grpcserver/server.h"
#include "integration/proc.h"

using namespace velmora;
using namespace std::chrono;

namespace {

// Nearest rank without interpolation: the index p*(n-1) is truncated, so with n=1000 p99 reads
// index 989 and the median reads index 499.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void roundTrips(double seconds) {
  std::string dir = testing::tempDir("velmora-bench");
  grpcserver::ServerOptions o;
  o.token = *grpcclient::newServiceToken();
  o.serviceConfigDir = dir;
  // The server runs inside this process, so the timed calls cover the gRPC path and HealthCheck
  // over loopback.
  o.workers = grpcserver::unavailableWorkers();
  grpcserver::server svc(o);
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the system choose one; the chosen port is written into `port` once BuildAndStart
  // runs.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto srv = b.BuildAndStart();
  // The token is written to the file the client is given, so its calls carry the server's token.
  std::ofstream(dir + "/token") << o.token;
  auto client = *grpcclient::ServiceClient::create(sformat("127.0.0.1:%d", port), {dir + "/token"});
  // One untimed call checks that the server is reachable and sets up the channel before timing
  // starts.
  if (!client->HealthCheck(Context::background())) {
    std::printf("round trips: service not reachable\n");
    return;
  }
  std::vector<double> us;
  auto start = steady_clock::now();
  auto end = start + duration<double>(seconds);
  // Calls run back to back, one at a time, until the deadline, and each call's duration is kept in
  // microseconds.
  while (steady_clock::now() < end) {
    auto t = steady_clock::now();
    auto h = client->HealthCheck(Context::background());
    if (!h || *h != "ok") {
      std::printf("round trips: call failed\n");
      return;
    }
    us.push_back(duration<double, std::micro>(steady_clock::now() - t).count());
  }
  // The rate divides by the measured wall time, which includes the last call's overrun past the
  // deadline.
  double wall = duration<double>(steady_clock::now() - start).count();
  std::printf(
      "HealthCheck round trips (one client, token, loopback): %.0f/s, median %.0f us, p99 %.0f us, n=%zu\n",
      static_cast<double>(us.size()) / wall, percentile(us, 0.5), percentile(us, 0.99), us.size());
  // The server is shut down before its configuration directory is removed.
  srv->Shutdown();
  std::filesystem::remove_all(dir);
}

// Runs the real service binary as a separate process so that its CPU time can be read from
// outside.
void pollShare(double seconds) {
  std::string dir = testing::tempDir("velmora-bench");
  int port = testing::freePort();
  auto cfg = nlohmann::json::parse(
      testing::slurp(std::string(VELMORA_SOURCE_DIR) + "/scripts/loopback.deploy.json"));
  cfg["ServicePort"] = port;
  cfg["ServiceTokenFolder"] = dir + "/admin";
  std::ofstream(dir + "/deploy.json") << cfg.dump();
  std::filesystem::create_directories(dir + "/cfg");
  std::map<std::string, std::string> env = {{"VELMORA_DEPLOY", dir + "/deploy.json"},
                                            {"XDG_CONFIG_HOME", dir + "/cfg"}};
  testing::Proc svc(VELMORA_BIN, {"--server"}, env, dir);
  // Waits until the service's port accepts connections.
  if (!testing::eventually([&] { return testing::portAccepts(port); })) {
    std::printf("poll share: service did not start\n");
    return;
  }
  // Token files are looked up in both the configuration folder and the admin folder the service
  // was told to use.
  auto client = *grpcclient::connectLocalService(
      port, grpcclient::localServiceTokenFiles(dir + "/cfg", dir + "/admin"));
  testing::eventually([&] { return client->HealthCheck(Context::background()).has_value(); });
  // Settle, then measure an idle stretch and a polled stretch of equal length.
  std::this_thread::sleep_for(milliseconds(500));
  double c0 = testing::cpuSeconds(svc.pid());
  std::this_thread::sleep_for(duration<double>(seconds));
  double idle = testing::cpuSeconds(svc.pid()) - c0;

  int failed = 0, calls = 0;
  double c1 = testing::cpuSeconds(svc.pid());
  auto start = steady_clock::now();
  // `next` advances by exactly 100 ms from the start, so a slow call shortens the following sleep
  // instead of shifting every later call; a 30 ms call is followed by a 70 ms sleep.
  auto next = start;
  while (steady_clock::now() - start < duration<double>(seconds)) {
    next += milliseconds(100);
    ++calls;
    if (!client->HealthCheck(Context::background())) ++failed;
    std::this_thread::sleep_until(next);
  }
  double wall = duration<double>(steady_clock::now() - start).count();
  double polled = testing::cpuSeconds(svc.pid()) - c1;
  std::printf(
      "service CPU while polled every 100 ms: %.3f%% of one core (idle: %.3f%%), %d calls, %d failed\n",
      100.0 * polled / wall, 100.0 * idle / seconds, calls, failed);
  svc.signal(SIGTERM);
  svc.wait();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  roundTrips(seconds);
  pollShare(seconds);
  return 0;
}
