/*
 * Exercises TaskGroup's bookkeeping, reading running() for tasks still executing and held() for
 * tasks not yet joined. wait() must return with every task done, even when tasks finish while it
 * joins; this is repeated 200 times to hit that timing. Starting a task must also reap the tasks
 * that have already finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/sync.h"

namespace velmora {
namespace {

TEST(TaskGroup, WaitReturnsWhileTasksFinishDuringTheJoins) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ran{0};
    TaskGroup ts;
    for (int i = 0; i < 4; ++i) {
      ts.go([&, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
        ++ran;
      });
    }
    ts.wait();
    ASSERT_EQ(ran.load(), 4);
    EXPECT_EQ(ts.running(), 0u);
  }
}

TEST(TaskGroup, FinishedTasksAreReapedAsNewOnesStart) {
  TaskGroup ts;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    ts.go([&] { ++ran; });
    // Every earlier task had finished, so starting this one joined them.
    EXPECT_EQ(ts.held(), 1u) << "task " << i;
    while (ts.running() > 0) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 50);
  ts.wait();
  EXPECT_EQ(ts.held(), 0u);
}

}  // namespace
}  // namespace velmora
