// The idle client: resident memory and share of one CPU of the real client
// process while it sits online with 50 servers (its health poll runs every
// 100 ms for its whole life), beside the service's figures over the same
// stretch. Runs the world of the client process tests: its own network
// namespace (root), the loopback backend, the service with scripted workers,
// the client on the offscreen platform.
//
//   client_idle_bench [SECONDS]   (default 60)
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client_process/client_world.h"

using namespace velmora;
using namespace velmora::testing;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (seconds <= 0) seconds = 60.0;
  if (!kPrivateNetwork) {
    std::printf("client idle: needs root for a network namespace of its own\n");
    return 1;
  }
  ClientWorld w;
  if (!w.ok()) {
    std::printf("client idle: velmora-backend did not start\n");
    return 1;
  }
  json servers = json::array(), dns = json::object();
  for (int i = 0; i < 50; ++i) {
    std::string host = sformat("s%02d.vpn.test", i);
    servers.push_back(serverJson(sformat("Server %02d", i), host + ":51820", i % 2 == 0));
    dns[host] = "127.0.0.1";
  }
  w.fixture_["servers"] = {{"servers", servers}, {"subscription_id", 42}};
  w.fixture_["dns"] = dns;
  w.writeFixture();
  if (!w.storeSettings({{"token", "tok-linked"}, {"first_name", "Bench"}}) || !w.startService()) {
    std::printf("client idle: could not prepare the settings or the service\n");
    return 1;
  }
  Proc& c = w.client();
  if (!eventually([&] { return ClientWorld::saw(c, "reloadServers"); }, std::chrono::seconds(30))) {
    std::printf("client idle: the client did not go online\n%s\n", c.err().c_str());
    return 1;
  }
  // The list is applied and the address refresh done well within this.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const pid_t service = w.servicePid();
  const double c0 = cpuSeconds(c.pid()), s0 = cpuSeconds(service);
  const auto start = std::chrono::steady_clock::now();
  long clientPeak = 0, servicePeak = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clientPeak = std::max(clientPeak, statusKiB(c.pid(), "VmRSS"));
    servicePeak = std::max(servicePeak, statusKiB(service, "VmRSS"));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double clientCpu = cpuSeconds(c.pid()) - c0, serviceCpu = cpuSeconds(service) - s0;
  std::printf("idle client online with 50 servers over %.0f s:\n", wall);
  std::printf("  client:  resident %.1f MB (peak %.1f MB), CPU %.3f%% of one core\n",
              static_cast<double>(statusKiB(c.pid(), "VmRSS")) / 1024.0, static_cast<double>(clientPeak) / 1024.0,
              100.0 * clientCpu / wall);
  std::printf("  service: resident %.1f MB (peak %.1f MB), CPU %.3f%% of one core\n",
              static_cast<double>(statusKiB(service, "VmRSS")) / 1024.0, static_cast<double>(servicePeak) / 1024.0,
              100.0 * serviceCpu / wall);
  c.signal(SIGINT);
  c.wait();
  return 0;
}
