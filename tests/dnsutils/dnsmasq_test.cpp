// The resolvers against a real resolver no one here wrote: Debian's dnsmasq
// on a loopback port, answering from local data only (--local keeps every
// query for the test zone on this machine).
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "dnsutils/child_process.h"
#include "dnsutils/dnsutils.h"

namespace velmora::dnsutils {
namespace {

// Starts one dnsmasq per test, configured by flags alone, on a loopback port that was free a
// moment before, with fixed records under velmora.test. TearDown resetting the optional ends the
// child.
class Dnsmasq : public ::testing::Test {
protected:
  void SetUp() override {
    // Skips rather than fails on machines without dnsmasq.
    if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
    port_ = velmora::testing::unusedLoopbackPort();
    server_.emplace(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
        "--pid-file=", "--user=root", "--local=/test/", "--address=/vpn.velmora.test/192.0.2.33",
        "--txt-record=disc.velmora.test,ab,cd", "--mx-host=vpn.velmora.test,mail.velmora.test,10",
        "--srv-host=_x._tcp.velmora.test,srv.velmora.test,443,1,2"});
    // Waits up to ten seconds for dnsmasq to accept TCP; this fails at once if the child has
    // already exited.
    ASSERT_TRUE(server_->waitListening("127.0.0.1", port_));
    // The same address goes in both lists of ResolverSettings, so both resolvers ask dnsmasq.
    servers_ = {{address()}, {address()}};
  }
  void TearDown() override { server_.reset(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  ResolverSettings servers_;
  unsigned short port_ = 0;
  std::optional<velmora::testing::ChildProcess> server_;
};

TEST_F(Dnsmasq, BothResolversReadItsAnswers) {
  auto bg = Context::background();
  struct Case {
    std::string name;
    std::uint16_t type;
    std::vector<std::string> mesh, race;
  };
  // The two resolvers write the same records differently. For TXT, the mesh joins the strings with
  // a space and the race concatenates them. For MX, the mesh drops the preference. For SRV, the
  // mesh puts the target first and the race puts it last.
  const Case cases[] = {
      {"vpn.velmora.test", TypeA, {"192.0.2.33"}, {"192.0.2.33"}},
      {"disc.velmora.test", TypeTXT, {"ab cd"}, {"abcd"}},
      {"vpn.velmora.test", TypeMX, {"mail.velmora.test."}, {"10 mail.velmora.test."}},
      {"_x._tcp.velmora.test", TypeSRV, {"srv.velmora.test. 443 1 2"}, {"1 2 443 srv.velmora.test."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.type));
    auto mesh = GetDNSRecordsYgg(bg, servers_, c.name, c.type);
    ASSERT_TRUE(mesh.has_value()) << mesh.error().str();
    EXPECT_EQ(*mesh, c.mesh);
    auto race = GetDNSRecords(bg, servers_, c.name, c.type);
    ASSERT_TRUE(race.has_value()) << race.error().str();
    EXPECT_EQ(*race, c.race);
  }
  // Gives the first text in the race's concatenated form, "abcd".
  auto txt = GetTXTFromDomain(servers_, "disc.velmora.test");
  ASSERT_TRUE(txt.has_value()) << txt.error().str();
  EXPECT_EQ(*txt, "abcd");

  // --local makes dnsmasq answer NXDOMAIN for unknown names, and the error names the server
  // address.
  auto missing = GetDNSRecordsYgg(bg, servers_, "missing.velmora.test", TypeA);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().str(), "dns server " + address() + ": rcode=NXDOMAIN");
}

}  // namespace
}  // namespace velmora::dnsutils
