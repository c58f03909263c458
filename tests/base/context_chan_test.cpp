/*
 * Exercises the concurrency primitives: contexts that form a cancellation tree with deadlines and
 * cancel callbacks, channels with optional buffers that honour a context and close(), and
 * WaitGroup, TaskGroup and Ticker. Cancellation flows from a parent to every descendant, never
 * upward, and the first reason a context is done for is the one it keeps. Channel tests start
 * blocked senders or receivers on other threads and poll until they are waiting. Only then do they
 * close or cancel, so the result comes from the wake-up being tested and not from a race.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Context, ParentCancelReachesChildrenWithParentsReason) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrand] = withTimeout(child, 1h);
  // The hour-long timeout is far off, so after the parent's cancel the grandchild's reason must be
  // ErrCanceled and not a deadline.
  EXPECT_FALSE(grandchild.done());
  cancelParent();
  // The child is checked at once, with no wait, so the cancel must have reached it by the time
  // cancelParent returns; the grandchild is given up to a second.
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.waitFor(1s));
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(ErrCanceled()));
  cancelChild();
  cancelGrand();
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  cancelParent();
}

TEST(Context, DeadlineTellsItselfFromCancel) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  // waitFor allows 5 s for a 30 ms deadline, so a slow machine does not fail the test.
  EXPECT_TRUE(ctx.waitFor(5s));
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  cancel();  // a later cancel does not change the reason
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded()));

  auto [c2, cancel2] = withTimeout(Context::background(), 1h);
  cancel2();
  EXPECT_EQ(c2.err()->message(), "context canceled");
}

TEST(Context, ChildOfExpiredParentIsDoneAtOnceAndInheritsDeadline) {
  // A negative timeout puts the deadline in the past, so the context is done as soon as it is
  // made.
  auto [parent, cancel] = withTimeout(Context::background(), -1s);
  EXPECT_TRUE(parent.done());
  auto [child, cancelChild] = withTimeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded()));
  auto [p2, c2] = withTimeout(Context::background(), 1h);
  // The child asks for 2 h but its parent ends at 1 h, so it takes the earlier, parent's deadline.
  auto [ch2, cc2] = withTimeout(p2, 2h);
  EXPECT_EQ(ch2.deadline(), p2.deadline());
  // The comma operator calls all four cancel functions in order.
  cancel(), cancelChild(), c2(), cc2();
}

TEST(Context, CancelCallbacksRunOnceAndUnregister) {
  std::atomic<int> calls{0}, dropped{0};
  auto [ctx, cancel] = withCancel(Context::background());
  auto reg = ctx.onCancel([&] { ++calls; });
  {
    // The registration is destroyed before the cancel, so its callback is unregistered and must
    // never run.
    auto gone = ctx.onCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.onCancel([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 2);
}

// A registration reset on another thread while an earlier callback of the
// same cancel runs: its own callback must not run after the reset returned
// (the registrant may already have freed what it touches).
TEST(Context, ResetDuringAnotherCallbackKeepsItsOwnFromRunning) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> firstRunning{false}, secondReset{false}, ranAfterReset{false};
  auto first = ctx.onCancel([&] {
    firstRunning = true;
    // The loop waits at most 200 × 5 ms = 1 s for the reset. Because secondReset is set only after
    // reset() returns, a reset that blocks until the cancel finishes ends after this bound instead
    // of hanging.
    for (int i = 0; i < 200 && !secondReset; ++i) std::this_thread::sleep_for(5ms);
  });
  auto second = std::make_unique<CancelRegistration>(ctx.onCancel([&] {
    if (secondReset) ranAfterReset = true;
  }));
  std::thread canceller([&] { cancel(); });
  while (!firstRunning) std::this_thread::sleep_for(1ms);
  second.reset();
  secondReset = true;
  canceller.join();
  EXPECT_FALSE(ranAfterReset);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  // 50 ms gives the sender time to finish if send did not block; with no receiver yet, it must
  // still be waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody has received yet
  auto v = ch.recv();
  t.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CancelledContextReturnsAtOnce) {
  Chan<int> ch;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(ch.send(1, ctx));
  EXPECT_FALSE(ch.recv(ctx));
  Chan<int> buffered(1);
  // The buffer has room, so the send completes without waiting even though the context is already
  // cancelled.
  EXPECT_TRUE(buffered.send(1, ctx));  // room in the buffer needs no wait
}

TEST(Chan, ReportAfterReaderHasGoneIsDropped) {
  Chan<std::string> ch;
  auto [readerCtx, readerGone] = withCancel(Context::background());
  std::thread sender([&] { EXPECT_FALSE(ch.send("late", readerCtx)); });
  std::this_thread::sleep_for(20ms);
  readerGone();
  // The value of the failed send must not stay in the channel, which try_recv checks.
  sender.join();  // would hang if the report blocked its sender
  EXPECT_FALSE(ch.try_recv());
}

TEST(Chan, TrySendNeedsAWaitingReceiverOrRoom) {
  Chan<int> ch;
  EXPECT_FALSE(ch.try_send(1));
  std::thread r([&] { EXPECT_EQ(ch.recv().value_or(-1), 2); });
  while (!ch.try_send(2)) std::this_thread::sleep_for(1ms);
  r.join();
  Chan<int> b(2);
  EXPECT_TRUE(b.try_send(1));
  EXPECT_TRUE(b.try_send(2));
  // Capacity 2 is full after two sends, and the values come out first in, first out.
  EXPECT_FALSE(b.try_send(3));
  EXPECT_EQ(*b.recv(), 1);
  EXPECT_EQ(*b.recv(), 2);
}

TEST(Chan, CloseWakesEveryoneAndDrainsBuffer) {
  Chan<int> full(1), empty;
  // The one buffered value fills full, so both senders block; empty has no value, so both
  // receivers block.
  full.send(1);
  // Two blocked senders and two blocked receivers. Their context is only a
  // way out should close() not wake them: the test fails instead of hanging.
  ScopedContext rescue(Context::background());
  std::vector<std::future<bool>> ops;
  for (int i = 0; i < 2; ++i) {
    ops.push_back(std::async(std::launch::async, [&, i] { return full.send(2 + i, rescue.ctx()); }));
    ops.push_back(std::async(std::launch::async, [&] { return empty.recv(rescue.ctx()).has_value(); }));
  }
  for (auto until = Clock::now() + 10s; full.waiting() + empty.waiting() < 4 && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(full.waiting() + empty.waiting(), 4u) << "not everyone got to wait";
  full.close();
  empty.close();
  for (auto& op : ops) {
    EXPECT_EQ(op.wait_for(10s), std::future_status::ready) << "close() left a waiter asleep";
  }
  // The rescue context is cancelled only after every operation has returned, so their false
  // results come from close().
  rescue.cancel();
  for (auto& op : ops) EXPECT_FALSE(op.get());
  EXPECT_FALSE(full.send(9));
  EXPECT_EQ(full.recv().value_or(-1), 1);  // what was buffered is still delivered
  // After close, a send fails and the buffered 1 is still delivered; once it is drained, recv
  // reports nothing.
  EXPECT_FALSE(full.recv());
}

TEST(Chan, ManyProducersNoLossNoDuplicates) {
  Chan<int> ch(3);
  constexpr int kPer = 2000, kProducers = 4;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p) {
    ps.emplace_back([&, p] {
      // Each producer sends its own range, p × 2000 to p × 2000 + 1999, so the 8000 values are
      // distinct and each index of seen must be hit exactly once.
      for (int i = 0; i < kPer; ++i) ch.send(p * kPer + i);
    });
  }
  std::vector<int> seen(kPer * kProducers, 0);
  for (int i = 0; i < kPer * kProducers; ++i) ++seen[static_cast<size_t>(*ch.recv())];
  for (auto& t : ps) t.join();
  for (int s : seen) ASSERT_EQ(s, 1);
}

TEST(Sync, WaitGroupAndTicker) {
  WaitGroup wg;
  TaskGroup tasks;
  std::atomic<int> n{0};
  for (int i = 0; i < 3; ++i) {
    // add() is called before the task starts, so wait() cannot return before all three have run.
    wg.add();
    tasks.go([&] {
      ++n;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(n, 3);

  auto [ctx, cancel] = withCancel(Context::background());
  Ticker t(10ms);
  EXPECT_TRUE(t.wait(ctx));
  EXPECT_TRUE(t.wait(ctx));
  cancel();
  EXPECT_FALSE(t.wait(ctx));

  WaitGroup stuck;
  stuck.add();
  auto [short_, c2] = withTimeout(Context::background(), 20ms);
  // The counter is never brought back to zero, so wait returns false once the 20 ms context
  // expires.
  EXPECT_FALSE(stuck.wait(short_));
  c2();
}
