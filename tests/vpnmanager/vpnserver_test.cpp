/*
 * Tests model::Vpnserver's derived names, endpoint splitting, DNS list and IPC command text. It
 * then tests ServerRuntime's cached IPv4 address and how it resolves an endpoint through loopback
 * DnsTestServer instances passed as ResolverSettings. The resolver fixture routes log lines into a
 * vector so tests can assert what was logged. The last test writes and reads the cache from
 * several threads to check that readers only ever see whole addresses.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "dnsutils/dns_test_server.h"
#include "vpnmanager/server_runtime.h"

namespace velmora::vpnmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::DnsQueryLog;
using velmora::testing::DnsReply;
using velmora::testing::DnsTestServer;

// The cases show the derivations. The pretty name is flag, space, name. The tunnel name is
// "Velmora-" plus the name with spaces turned to underscores. The file name keeps only letters and
// digits ("A | B" gives "VelmoraAB"). The service name prefixes "WireGuardTunnel$" to the tunnel
// name.
TEST(VpnserverNames, TunnelAndDisplayNames) {
  struct Case {
    std::string flag, name, pretty, tunnel, file, service;
  };
  const Case cases[] = {
      {"🇫🇷", "Paris 2", "🇫🇷 Paris 2", "Velmora-Paris_2", "VelmoraParis2", "WireGuardTunnel$Velmora-Paris_2"},
      {"", "A | B", " A | B", "Velmora-A_|_B", "VelmoraAB", "WireGuardTunnel$Velmora-A_|_B"},
      {"X", "", "X ", "Velmora-", "Velmora", "WireGuardTunnel$Velmora-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Vpnserver s;
    s.Flag = c.flag;
    s.Name = c.name;
    EXPECT_EQ(s.NamePretty(), c.pretty);
    EXPECT_EQ(s.TunnelName(), c.tunnel);
    EXPECT_EQ(s.TunnelFileName(), c.file);
    EXPECT_EQ(s.TunnelWindowsServiceName(), c.service);
  }
}

// The endpoint is split at colons: the domain is the text before the first colon and the port is
// the next piece. So "a:b:c" gives "a" and "b", and absent pieces come back empty.
TEST(VpnserverEndpoint, DomainPortAndDNSList) {
  struct Case {
    std::string endpoint, domain, port;
  };
  const Case cases[] = {
      {"vpn.example.test:51820", "vpn.example.test", "51820"},
      {"vpn.example.test", "vpn.example.test", ""},
      {"", "", ""},
      {":51820", "", "51820"},
      {"a:b:c", "a", "b"},
      {"a:", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    model::Vpnserver s;
    s.Endpoint = c.endpoint;
    EXPECT_EQ(s.Domain(), c.domain);
    EXPECT_EQ(s.port(), c.port);
  }
  model::Vpnserver s;
  // DNSList always has two entries, the primary then DNS2, with empty text for unset ones.
  EXPECT_EQ(s.DNSList(), (std::vector<std::string>{"", ""}));
  s.DNS2 = "9.9.9.9";
  EXPECT_EQ(s.DNSList(), (std::vector<std::string>{"", "9.9.9.9"}));
}

TEST(VpnserverEndpoint, CommandTextAppendsTheEndpointLine) {
  model::Vpnserver s;
  s.IPCCommands = "private_key=0a0b\n";
  // The endpoint line goes after any existing commands and is newline-terminated; an empty port
  // after the colon is kept as given.
  EXPECT_EQ(s.IPCCommandsWithEndpoint("203.0.113.7:51820"), "private_key=0a0b\nendpoint=203.0.113.7:51820\n");
  s.IPCCommands = "";
  EXPECT_EQ(s.IPCCommandsWithEndpoint("203.0.113.7:"), "endpoint=203.0.113.7:\n");
}

// Resolution against loopback resolvers; logs captured.
// The client gives each record its own state queue; it starts disconnected
// and with nothing cached.
TEST(ServerRuntime, EachRecordGetsItsOwnStateAndStartsDisconnected) {
  model::Vpnserver record;
  record.Name = "A";
  // Two runtimes built from the same record still get distinct State objects.
  ServerRuntime a(record), b(record);
  EXPECT_EQ(a.Name, "A");
  ASSERT_TRUE(a.State && b.State);
  EXPECT_NE(a.State, b.State);
  EXPECT_FALSE(a.IsConnected());
  EXPECT_EQ(a.ServerIPv4(), "");
  // VLESSConnected alone is enough for IsConnected, and it does not affect the other runtime.
  a.VLESSConnected = true;
  EXPECT_TRUE(a.IsConnected());
  EXPECT_FALSE(b.IsConnected());
}

class VpnserverResolve : public ::testing::Test {
protected:
  void SetUp() override {
    // Info level is needed so the resolution error lines are emitted. The sink appends under a
    // mutex because logging may come from other threads.
    logging::setLevel(logging::Level::Info);
    logging::setSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      logs_.emplace_back(line);
    });
  }
  // Dropping the sink keeps later tests from writing into this destroyed fixture.
  void TearDown() override { logging::setSink(nullptr); }
  // The public servers come first here, but ResolverSettings takes the mesh list first.
  void useServers(std::vector<std::string> pub, std::vector<std::string> mesh) {
    servers_ = {std::move(mesh), std::move(pub)};
  }
  dnsutils::ResolverSettings servers_;
  std::vector<std::string> logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Answers only the fully qualified vpn.example.test. with the given A record; any other name gets
// rcode 3 (NXDOMAIN).
DnsTestServer::Handler answerA(std::string ip) {
  return [ip](const DnsQueryLog& q) {
    if (q.name != "vpn.example.test.") return DnsReply{.rcode = 3};
    return DnsReply{.answers = {q.name + " A " + ip}};
  };
}

TEST_F(VpnserverResolve, EndpointV4PrefersTheCacheWithoutLookup) {
  DnsTestServer dns("127.0.0.1", answerA("192.0.2.50"));
  useServers({dns.address()}, {});
  ServerRuntime s;
  s.Endpoint = "vpn.example.test:51820";
  s.SetServerIPv4("203.0.113.7");
  // With an address cached, both the mesh and public paths skip DNS, and the endpoint is the
  // cached address, a colon and the port.
  for (bool ygg : {false, true}) {
    auto r = s.EndpointV4(ygg, servers_);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(r.endpoint, "203.0.113.7:51820");
    EXPECT_EQ(r.address, "203.0.113.7");
  }
  EXPECT_TRUE(dns.queries().empty());

  // Without a cached address it resolves and fills the cache.
  ServerRuntime fresh;
  fresh.Endpoint = "vpn.example.test:51820";
  // With ygg false the lookup goes to the public server, and the answer is stored as the cached
  // address.
  auto r = fresh.EndpointV4(false, servers_);
  ASSERT_FALSE(r.err.has_value()) << r.err->str();
  EXPECT_EQ(r.endpoint, "192.0.2.50:51820");
  EXPECT_EQ(fresh.ServerIPv4(), "192.0.2.50");

  // An endpoint without a colon still gives an endpoint text, with a bare colon.
  ServerRuntime noPort;
  noPort.Endpoint = "vpn.example.test";
  noPort.SetServerIPv4("203.0.113.7");
  EXPECT_EQ(noPort.EndpointV4(false, servers_).endpoint, "203.0.113.7:");
}

// Unlike EndpointV4, GetIpv4 queries even with a cached address and overwrites the cache with the
// answer.
TEST_F(VpnserverResolve, Ipv4AlwaysAsksAndRefreshesTheCache) {
  DnsTestServer mesh("::1", answerA("192.0.2.60"));
  useServers({}, {mesh.address()});
  ServerRuntime s;
  s.Endpoint = "vpn.example.test:443";
  s.SetServerIPv4("192.0.2.1");
  auto r = s.GetIpv4(true, servers_);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_EQ(*r, "192.0.2.60");
  EXPECT_EQ(s.ServerIPv4(), "192.0.2.60");
  EXPECT_EQ(mesh.queries().size(), 1u);
}

// A literal IPv4 host is returned as is on the mesh path, and no query is sent.
TEST_F(VpnserverResolve, MeshAnswersAnAddressEndpointWithoutQuery) {
  DnsTestServer mesh("::1", answerA("192.0.2.60"));
  useServers({}, {mesh.address()});
  ServerRuntime s;
  s.Endpoint = "198.51.100.4:443";
  auto r = s.ipv4(true, servers_);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_EQ(*r, "198.51.100.4");
  EXPECT_TRUE(mesh.queries().empty());
}

// A SERVFAIL answer with an address cached returns the cached address and logs nothing.
TEST_F(VpnserverResolve, FailedLookupFallsBackToTheCacheSilently) {
  DnsTestServer mesh("::1", [](const DnsQueryLog&) { return DnsReply{.rcode = 2}; });
  useServers({}, {mesh.address()});
  ServerRuntime s;
  s.Endpoint = "vpn.example.test:443";
  s.SetServerIPv4("192.0.2.9");
  auto r = s.GetIpv4(true, servers_);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_EQ(*r, "192.0.2.9");
  EXPECT_TRUE(logs().empty());
}

TEST_F(VpnserverResolve, FailedLookupWithoutCacheReturnsTheErrorAndLogs) {
  DnsTestServer mesh("::1", [](const DnsQueryLog&) { return DnsReply{.rcode = 2}; });
  useServers({}, {mesh.address()});
  ServerRuntime s;
  s.Endpoint = "vpn.example.test:443";
  auto r = s.GetIpv4(true, servers_);
  ASSERT_FALSE(r.has_value());
  // The error names the resolver's address and the response code.
  EXPECT_EQ(r.error().str(), "dns server " + mesh.address() + ": rcode=SERVFAIL");
  EXPECT_EQ(s.ServerIPv4(), "");
  auto lines = logs();
  // Two lines are logged: first naming the domain, then the resolver error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Error getting IPv4 from domain:vpn.example.test"));
  EXPECT_THAT(lines[1], HasSubstr("Error getting IPv4:dns server"));

  // An empty host fails with the resolver's own error.
  ServerRuntime empty;
  empty.Endpoint = ":443";
  auto e = empty.EndpointV4(true, servers_);
  ASSERT_TRUE(e.err.has_value());
  EXPECT_EQ(e.err->str(), "domain is empty");
  // The endpoint text is still built from the empty host and port even though an error is
  // returned.
  EXPECT_EQ(e.endpoint, ":443");
}

TEST_F(VpnserverResolve, AddressEndpointWithMeshDownFailsAfterThePublicLookup) {
  DnsTestServer pub("127.0.0.1", [](const DnsQueryLog&) { return DnsReply{.rcode = 3}; });
  useServers({pub.address()}, {});
  ServerRuntime s;
  s.Endpoint = "198.51.100.4:443";
  // On the public path a literal address is itself sent as a query name. The NXDOMAIN reply yields
  // a "DNS lookup failed" error and leaves the cache empty.
  auto r = s.EndpointV4(false, servers_);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_THAT(r.err->str(), StartsWith("DNS lookup failed: "));
  EXPECT_EQ(s.ServerIPv4(), "");
  ASSERT_FALSE(pub.queries().empty());
  EXPECT_EQ(pub.queries().front().name, "198.51.100.4.");
}

TEST(VpnserverCache, ConcurrentReadersSeeWholeAddresses) {
  ServerRuntime s;
  // The two addresses differ in length, so a copy torn mid-write would match neither.
  const std::string a = "192.0.2.1", b = "198.51.100.222";
  s.SetServerIPv4(a);
  // Each reader goes on until it has seen the address change many times, so
  // its reads overlap the writes; a copy taken mid-write mixes the two.
  std::atomic<int> readersLeft{2};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    // The writer keeps alternating until both readers have finished.
    for (int i = 0; readersLeft > 0; ++i) {
      s.SetServerIPv4(i % 2 ? a : b);
      std::this_thread::yield();  // lets the readers in between writes
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::string last = a;
      // The 20 s cap ends a reader that sees too few changes.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int changes = 0; changes < 2000 && std::chrono::steady_clock::now() < until;) {
        auto v = s.ServerIPv4();
        if (v != a && v != b) ++bad;
        // Only transitions count towards the 2000, so each reader overlaps many writes.
        if (v != last) ++changes;
        last = std::move(v);
      }
      --readersLeft;
    });
  }
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velmora::vpnmanager
