/*
 * Checks SafeDomainMap's counting. Record returns true only the first time it sees a name and
 * counts each repeat, Set overwrites an entry, and Entries returns entries in domain order.
 * Records from several threads at once lose no counts.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vpnmanager/safe_domain_map.h"

namespace velmora::vpnmanager {
namespace {

TEST(SafeDomainMap, SameDomainThreeTimesIsOneEntryWithCountThree) {
  SafeDomainMap m;
  EXPECT_TRUE(m.Record("example.com"));
  EXPECT_FALSE(m.Record("example.com"));
  EXPECT_FALSE(m.Record("example.com"));
  EXPECT_TRUE(m.Record("Example.com"));  // names are compared exactly
  ASSERT_EQ(m.Len(), 2u);
  auto e = m.Get("example.com");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Domain, "example.com");
  EXPECT_EQ(e->Count, 3);
  EXPECT_TRUE(e->AltDomains.empty());
  EXPECT_FALSE(m.Get("missing.example"));
}

TEST(SafeDomainMap, SetReplacesAndEntriesAreOrdered) {
  SafeDomainMap m;
  m.Set("b.example", {"b.example", 7, {}});
  m.Set("a.example", {"a.example", 1, {}});
  m.Set("b.example", {"b.example", 2, {}});
  auto all = m.Entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Domain, "a.example");
  EXPECT_EQ(all[1].Count, 2);
}

TEST(SafeDomainMap, ConcurrentCapturesAreAllCounted) {
  SafeDomainMap m;
  std::vector<std::jthread> ts;
  int news = 0;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Across four threads and 2000 calls, only one may see the name as new; news has its own
        // mutex.
        if (m.Record("hot.example")) {
          std::lock_guard lk(mu);
          ++news;
        }
      }
    });
  }
  // Clearing the vector joins every jthread before the results are read.
  ts.clear();
  EXPECT_EQ(news, 1);
  EXPECT_EQ(m.Get("hot.example")->Count, 2000);
}

}  // namespace
}  // namespace velmora::vpnmanager
