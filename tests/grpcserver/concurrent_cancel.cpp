// Calls whose context ends, from another thread, while they finish: the
// cancel must never reach a call that is already gone. Run under
// AddressSanitizer (label "sanitize"), where such a use shows at once.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "grpcserver/harness.h"

namespace velmora::grpcserver {

// The client side of the protocol, which these tests drive.
using namespace grpcclient;
namespace {

using namespace testing;

TEST(ConcurrentCancel, DeadlinesAndCancelsRacingTheEndOfUnaryCalls) {
  std::string dir = makeTempDir();
  writeText(dir + "/token", kTestToken);
  ServerOptions o;
  o.token = kTestToken;
  o.serviceConfigDir = dir;
  server svc(o);
  Served served(&svc);
  auto client = *ServiceClient::create(served.target(), {dir + "/token"});
  ASSERT_TRUE(client->HealthCheck(Context::background()));

  // Each context ends somewhere between before the call and after it: by
  // its deadline (the timer's thread) or by a cancel from a thread of its own.
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rnd(static_cast<unsigned>(t));
      std::uniform_int_distribution<int> us(0, 600);
      for (int i = 0; i < 1500; ++i) {
        auto limit = std::chrono::microseconds(us(rnd));
        if (i % 2 == 0) {
          ScopedContext c(Context::background(), limit);
          (void)client->HealthCheck(c.ctx());
        } else {
          auto [c, cancel] = withCancel(Context::background());
          std::thread canceller([&, cancel = cancel] {
            std::this_thread::sleep_for(limit);
            cancel();
          });
          (void)client->HealthCheck(c);
          canceller.join();
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_TRUE(client->HealthCheck(Context::background()));
  svc.stopCalls();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::grpcserver
