#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "vpnmanager/connect_session.h"

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;

// A listener that ends at its first off text, as the connect flows' do.
std::vector<std::string> listen(ConnectSession& s) {
  std::vector<std::string> got;
  while (auto t = s.next()) {
    got.push_back(*t);
    if (s.isOff(*t)) break;
  }
  s.end();
  return got;
}

TEST(ConnectSession, TextsAfterTheFirstOffAreDroppedWithoutWaiting) {
  ScopedContext life(Context::background());
  Chan<std::string> queue;
  SessionChain chain(life.ctx());
  auto s = chain.begin(&queue, queue, "off");
  std::vector<std::string> got;
  std::thread listener([&] { got = listen(*s); });
  EXPECT_TRUE(s->forward("connecting"));
  EXPECT_TRUE(s->forward("off"));
  EXPECT_FALSE(s->forward("off"));  // the stream task's own final text
  EXPECT_FALSE(s->forward("on"));
  listener.join();
  EXPECT_EQ(got, (std::vector<std::string>{"connecting", "off"}));
}

TEST(ConnectSession, ALaterConnectNeverSeesAnEarlierConnectsTexts) {
  ScopedContext life(Context::background());
  Chan<std::string> queue;
  SessionChain chain(life.ctx());
  int record = 0;
  auto first = chain.begin(&record, queue, "awg-off");
  auto second = chain.begin(&record, queue, "off");

  // The second connect's listener and sender start before the first ends.
  std::vector<std::string> got1, got2;
  TaskGroup tasks;
  tasks.go([&] { got2 = listen(*second); });
  std::atomic<bool> secondSent{false};
  tasks.go([&] {
    second->forward("on");
    secondSent = true;
    second->forward("off");
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondSent) << "the second connect sent before the first listener ended";

  tasks.go([&] { got1 = listen(*first); });
  EXPECT_TRUE(first->forward("awg-on"));
  EXPECT_TRUE(first->forward("off"));  // not this listener's off text
  EXPECT_TRUE(first->forward("awg-off"));
  EXPECT_FALSE(first->forward("awg-off"));
  tasks.wait();
  EXPECT_EQ(got1, (std::vector<std::string>{"awg-on", "off", "awg-off"}));
  EXPECT_EQ(got2, (std::vector<std::string>{"on", "off"}));
}

// A connect abandoned before it took any text ends at once, but the connect
// after it still waits for the one before it.
TEST(ConnectSession, AnAbandonedConnectDoesNotLetTheNextOneOvertake) {
  ScopedContext life(Context::background(), 10s);  // a mix-up fails instead of hanging
  Chan<std::string> queue;
  SessionChain chain(life.ctx());
  auto first = chain.begin(&queue, queue, "off");
  auto abandoned = chain.begin(&queue, queue, "off");
  auto third = chain.begin(&queue, queue, "off");
  TaskGroup tasks;
  std::vector<std::string> got1, got3;
  tasks.go([&] { got1 = listen(*first); });
  ASSERT_TRUE(first->forward("on"));
  abandoned->end();
  tasks.go([&] { got3 = listen(*third); });
  std::atomic<bool> thirdSent{false};
  tasks.go([&] {
    third->forward("on");
    thirdSent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(thirdSent) << "the third connect sent while the first still ran";
  EXPECT_TRUE(first->forward("off"));
  EXPECT_TRUE(third->forward("off"));
  tasks.wait();
  EXPECT_EQ(got1, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(got3, (std::vector<std::string>{"on", "off"}));
}

TEST(ConnectSession, ShutdownReleasesSendersAndListeners) {
  ScopedContext life(Context::background());
  Chan<std::string> queue;
  SessionChain chain(life.ctx());
  auto first = chain.begin(&queue, queue, "off");
  auto second = chain.begin(&queue, queue, "off");
  TaskGroup tasks;
  std::vector<std::string> got;
  std::atomic<int> dropped{0};
  tasks.go([&] { got = listen(*second); });  // waits for the first listener, which never runs
  tasks.go([&] { dropped += !second->forward("on"); });
  tasks.go([&] { dropped += !first->forward("on"); });  // no listener takes it
  std::this_thread::sleep_for(20ms);
  life.cancel();
  tasks.wait();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(dropped, 2);
}

}  // namespace
}  // namespace velmora::vpnmanager
