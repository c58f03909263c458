// Every test of this binary runs in a network namespace of its own process,
// entered before any thread starts.
#include <gtest/gtest.h>

#include "awg_netns/lab.h"

namespace velmora::testing {

namespace {

bool g_ready = false;
std::string g_why;

class OwnNetns : public ::testing::Environment {
public:
  void SetUp() override { g_ready = enterOwnNetns(&g_why); }
};

[[maybe_unused]] const auto* kEnv = ::testing::AddGlobalTestEnvironment(new OwnNetns);

}  // namespace

bool netnsReady(std::string* why) {
  if (!g_ready) *why = g_why;
  return g_ready;
}

}  // namespace velmora::testing
