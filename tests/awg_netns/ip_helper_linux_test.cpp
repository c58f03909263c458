// The Linux IP Helper binding answers with Windows' semantics, in the test's
// own network namespace (root).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "awg_netns/lab.h"
#include "base/format.h"
#include "platform/linux/tunnel_linux.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using platform::IPAddress;
using platform::IPPrefix;
using platform::kAfInet;
using platform::kAfInet6;
using platform::NotificationType;

class IpHelperLinux : public ::testing::Test {
protected:
  // Skips unless the process has its own namespace. The pid in link names keeps concurrent test
  // processes apart.
  void SetUp() override {
    std::string why;
    if (!netnsReady(&why)) GTEST_SKIP() << why;
    tag_ = std::to_string(::getpid());
    net_ = platform::linuxos::makeIpHelper();
  }
  void TearDown() override {
    // Deleting one veth end removes its peer too; the result is ignored because a test may already
    // have deleted the link.
    if (!tag_.empty()) cmd({"ip", "link", "del", "ha" + tag_});
  }
  // A veth pair inside this namespace, up, with 192.0.2.2/24 on one end.
  int addLink() {
    EXPECT_EQ(cmd({"ip", "link", "add", "ha" + tag_, "type", "veth", "peer", "name", "hb" + tag_}).status, 0);
    cmd({"ip", "link", "set", "hb" + tag_, "up"});
    cmd({"ip", "link", "set", "ha" + tag_, "up"});
    cmd({"ip", "addr", "add", "192.0.2.2/24", "dev", "ha" + tag_});
    // "<index>: ha…" (sysfs shows the initial namespace's links, not ours).
    return std::atoi(cmd({"ip", "-o", "link", "show", "ha" + tag_}).out.c_str());
  }

  std::string tag_;
  std::shared_ptr<platform::IpHelper> net_;
};

TEST_F(IpHelperLinux, InterfaceInstancesComeAndGoAsOnWindows) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Family 0 asks for both families. Each event is recorded as "family luid type", where 2 and 23
  // are the Windows values for IPv4 and IPv6.
  auto reg =
      net_->NotifyIpInterfaceChange(0, [&](std::uint16_t family, platform::Luid luid, NotificationType type) {
        std::lock_guard lk(mu);
        seen.push_back(sformat("%d %d %d", family, luid, static_cast<int>(type)));
        cv.notify_all();
      });
  ASSERT_TRUE(reg);
  const int index = addLink();
  auto has = [&](const std::string& e) {
    std::unique_lock lk(mu);
    // Waits up to 5 s for the expected entry, since notifications arrive on another thread.
    return cv.wait_for(lk, 5s, [&] { return std::find(seen.begin(), seen.end(), e) != seen.end(); });
  };
  EXPECT_TRUE(has(sformat("2 %d 1", index)));   // IPv4 instance added
  EXPECT_TRUE(has(sformat("23 %d 1", index)));  // IPv6 instance added
  cmd({"ip", "link", "set", "ha" + tag_, "mtu", "1400"});
  EXPECT_TRUE(has(sformat("2 %d 0", index)));  // a parameter changed
  cmd({"ip", "link", "del", "ha" + tag_});
  EXPECT_TRUE(has(sformat("2 %d 2", index)));  // deleted
  // Drops the registration while `mu`, `cv` and `seen`, which the callback captures, still exist.
  reg->reset();
}

TEST_F(IpHelperLinux, ForwardTableRowsAndResultCodes) {
  const int index = addLink();
  std::mutex mu;
  int defaults = 0;
  // Counts only default-route notifications (prefix length 0).
  auto reg = net_->NotifyRouteChange2(kAfInet, [&](const platform::RouteRow& row, NotificationType) {
    std::lock_guard lk(mu);
    defaults += row.DestinationPrefix.bits == 0;
  });
  ASSERT_TRUE(reg);

  platform::RouteRow row;
  // Fills the row with its defaults before the fields that matter are set.
  net_->InitializeIpForwardEntry(row);
  row.InterfaceLuid = static_cast<platform::Luid>(index);
  row.DestinationPrefix = *IPPrefix::parse("0.0.0.0/0");
  row.NextHop = *IPAddress::parse("192.0.2.1");
  row.Metric = 7;
  row.Protocol = platform::kProtoNetMgmt;
  EXPECT_EQ(net_->CreateIpForwardEntry2(row).code, 0u);
  // A second identical create reports the Windows "already exists" code instead of succeeding.
  EXPECT_EQ(net_->CreateIpForwardEntry2(row).code, platform::kErrorObjectAlreadyExists);
  // `kProtoNetMgmt` shows up in the kernel as proto 86, together with the metric.
  EXPECT_TRUE(contains(cmd({"ip", "route", "show", "default"}).out, "proto 86 metric 7"));

  std::vector<platform::RouteRow> table;
  ASSERT_TRUE(net_->GetIpForwardTable2(kAfInet, table).ok());
  auto it =
      std::find_if(table.begin(), table.end(), [](const auto& r) { return r.DestinationPrefix.bits == 0; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->NextHop.str(), "192.0.2.1");
  EXPECT_EQ(it->Metric, 7u);
  EXPECT_EQ(it->Protocol, platform::kProtoNetMgmt);
  EXPECT_EQ(it->InterfaceIndex, static_cast<std::uint32_t>(index));
  std::uint32_t best = 0;
  // An off-link destination resolves through the new default route to the veth interface.
  EXPECT_TRUE(net_->GetBestInterface(*IPAddress::parse("198.51.100.1"), best).ok());
  EXPECT_EQ(best, static_cast<std::uint32_t>(index));
  // The route notification is asynchronous, so it is polled for.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return defaults > 0;
  }));

  EXPECT_EQ(net_->DeleteIpForwardEntry2(row).code, 0u);
  // Deleting again reports the Windows "not found" code.
  EXPECT_EQ(net_->DeleteIpForwardEntry2(row).code, platform::kErrorNotFound);

  // "route delete" of a host takes our host routes to it, never the one an
  // administrator made to the same host.
  ASSERT_EQ(cmd({"ip", "route", "add", "203.0.113.7/32", "via", "192.0.2.1", "dev", "ha" + tag_, "metric",
                 "5", "proto", "86"})
                .status,
            0);
  ASSERT_EQ(
      cmd({"ip", "route", "add", "203.0.113.7/32", "via", "192.0.2.1", "dev", "ha" + tag_, "proto", "static"})
          .status,
      0);
  ASSERT_EQ(cmd({"ip", "route", "add", "203.0.113.8/32", "via", "192.0.2.1", "dev", "ha" + tag_}).status, 0);
  // RouteDelete removes only proto-86 host routes: the static route to .7 and the unmarked route
  // to .8 stay, and the call still reports success for .8.
  EXPECT_TRUE(net_->RouteDelete("203.0.113.7"));
  EXPECT_TRUE(net_->RouteDelete("203.0.113.8"));
  const auto kept = cmd({"ip", "route", "show", "dev", "ha" + tag_}).out;
  EXPECT_FALSE(contains(kept, "203.0.113.7 via 192.0.2.1 proto 86")) << kept;
  EXPECT_TRUE(contains(kept, "203.0.113.7 via 192.0.2.1 proto static")) << kept;
  EXPECT_TRUE(contains(kept, "203.0.113.8 via 192.0.2.1")) << kept;

  // An interface's whole set of addresses and routes, replaced and flushed;
  // what the kernel made for the address stays.
  const auto luid = static_cast<platform::Luid>(index);
  EXPECT_TRUE(
      net_->SetIPAddresses(luid, kAfInet, {*IPPrefix::parse("192.0.2.2/24"), *IPPrefix::parse("10.9.0.1/32")})
          .ok());
  // An unspecified next hop makes a link-scope route marked proto 86.
  EXPECT_TRUE(
      net_->SetRoutes(luid, kAfInet, {{*IPPrefix::parse("10.10.0.0/16"), IPAddress::unspecified(kAfInet), 0}})
          .ok());
  EXPECT_TRUE(contains(cmd({"ip", "-o", "addr", "show", "dev", "ha" + tag_}).out, "10.9.0.1/32"));
  EXPECT_TRUE(
      contains(cmd({"ip", "route", "show", "dev", "ha" + tag_}).out, "10.10.0.0/16 proto 86 scope link"));
  // Routes are flushed before addresses; afterwards no IPv4 address remains on the link.
  EXPECT_TRUE(net_->FlushRoutes(luid, kAfInet).ok());
  EXPECT_TRUE(net_->FlushIPAddresses(luid, kAfInet).ok());
  EXPECT_FALSE(contains(cmd({"ip", "-o", "addr", "show", "dev", "ha" + tag_}).out, "inet "));

  // Routes of ours outlive a killed service; the next start removes them.
  ASSERT_EQ(cmd({"ip", "route", "add", "203.0.113.0/24", "dev", "ha" + tag_, "proto", "86"}).status, 0);
  ASSERT_EQ(cmd({"ip", "route", "add", "203.0.114.0/24", "dev", "ha" + tag_}).status, 0);
  // Only the proto-86 route is removed; the route without that mark survives.
  net_->CleanupStale();
  const auto left = cmd({"ip", "route", "show", "dev", "ha" + tag_}).out;
  EXPECT_FALSE(contains(left, "203.0.113.0/24")) << left;
  EXPECT_TRUE(contains(left, "203.0.114.0/24")) << left;
}

}  // namespace
}  // namespace velmora::testing
