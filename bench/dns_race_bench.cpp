// The public race's latency against the fastest resolver alone. Six loopback
// resolvers answer after different delays; the race over all of them should
// cost no more than the fastest one asked by itself (goal: ratio <= 1.1).
//
//   dns_race_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "dnsutils/dns_test_server.h"
#include "dnsutils/dnsutils.h"

using namespace velmora;
using namespace std::chrono_literals;
using testing::DnsQueryLog;
using testing::DnsReply;
using testing::DnsTestServer;

namespace {

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median latency of `rounds` lookups with `resolvers` as the public list.
double measure(const std::vector<std::string>& resolvers, int rounds) {
  const dnsutils::ResolverSettings servers{{}, resolvers};
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto r = dnsutils::GetDNSRecords(Context::background(), servers, "bench.velmora.test", dnsutils::TypeA);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "lookup failed: %s\n", r.error().str().c_str());
      std::exit(1);
    }
    ms.push_back(took);
  }
  return medianMs(ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const std::chrono::milliseconds delays[] = {60ms, 25ms, 90ms, 40ms, 150ms, 300ms};
  std::vector<std::unique_ptr<DnsTestServer>> servers;
  std::vector<std::string> all;
  std::string fastest;
  auto best = delays[0];
  for (auto d : delays) {
    servers.push_back(std::make_unique<DnsTestServer>("127.0.0.1", [d](const DnsQueryLog& q) {
      return DnsReply{.answers = {q.name + " A 192.0.2.1"}, .delay = d};
    }));
    all.push_back(servers.back()->address());
    if (d <= best) {
      best = d;
      fastest = servers.back()->address();
    }
  }
  measure(all, 3);  // warm-up
  const double alone = measure({fastest}, rounds);
  const double race = measure(all, rounds);
  const double ratio = race / alone;
  std::printf("fastest resolver alone (%lld ms delay): median %.2f ms\n",
              static_cast<long long>(best.count()), alone);
  std::printf("race over %zu resolvers x udp/tcp:       median %.2f ms\n", all.size(), race);
  std::printf("ratio %.3f (goal <= 1.1): %s\n", ratio, ratio <= 1.1 ? "met" : "NOT met");
  return 0;
}
