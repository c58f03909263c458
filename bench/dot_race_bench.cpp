// Name resolution over the DNS-over-TLS race against the one good resolver
// asked alone. Five of six endpoints are dead (refused or never answering);
// the race should cost about the good one's own handshake and exchange
// (goal: ratio <= 1.2).
//
//   dot_race_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/fixtures.h"
#include "api/resolvers.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Picks index size/2; with 30 samples that is index 15, the upper of the two middle values.
  return v[v.size() / 2];
}

double measure(const std::vector<deploy::DotEndpoint>& endpoints, const api::RootStore& roots, int rounds) {
  // Each call builds a fresh resolver with a 2 s timeout and the test PKI's roots, so the good
  // server's certificate verifies against them.
  auto resolver = api::newDotResolver(endpoints, 2s, roots);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto r = resolver->lookupIP(Context::background(), "backend.test", false);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Any failed or empty lookup exits the whole program with 1, so a printed ratio always comes
    // from complete series.
    if (!r || r->empty()) {
      std::fprintf(stderr, "lookup failed: %s\n", r ? "no addresses" : r.error().message().c_str());
      std::exit(1);
    }
    ms.push_back(took);
  }
  return medianMs(ms);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  apitest::TestPki pki;
  apitest::DotServer good(pki, "dot.test", {{"backend.test.", {"backend.test. 60 IN A 127.0.0.1"}}});
  apitest::SilentServer hole1, hole2, hole3;
  const auto roots = api::loadRootStore(pki.caFile());
  auto at = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  std::vector<deploy::DotEndpoint> alone = {{good.address(), "dot.test"}};
  // The race mixes three servers that never answer with two ports that refuse connections, and
  // lists the one good endpoint last.
  std::vector<deploy::DotEndpoint> race = {
      {at(hole1.port()), "dot.test"}, {at(apitest::closedPort()), "dot.test"},
      {at(hole2.port()), "dot.test"}, {at(apitest::closedPort()), "dot.test"},
      {at(hole3.port()), "dot.test"}, {good.address(), "dot.test"}};
  // The three warm-up lookups are discarded.
  measure(alone, roots, 3);  // warm-up
  double a = measure(alone, roots, rounds);
  double r = measure(race, roots, rounds);
  std::printf("good resolver alone: median %.2f ms\n", a);
  std::printf("race of six (five dead): median %.2f ms\n", r);
  // For example, a race median of 12 ms against 10 ms alone prints a ratio of 1.20.
  std::printf("ratio %.2f (goal <= 1.2)\n", r / a);
  return 0;
}
