// The mesh node's peer URLs: the disguise added to each built-in peer and
// the address URLs of the re-resolution, with lookups scripted by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "dnsutils/dnsutils.h"
#include "mesh/node/node.h"

namespace velmora::mesh {
namespace {

NodeSettings settings() {
  NodeSettings s;
  s.peerHosts = {"p1.test", "p2.test", "p3.test"};
  s.serverNames = {"a.example", "b.example", "c.example", "d.example"};
  s.password = "Rt7wPzLq2XnBv4Kd";
  return s;
}

// Lookups answering from a table of host and record type; a miss fails.
RecordLookup table(std::map<std::pair<std::string, std::uint16_t>, std::vector<std::string>> t) {
  return
      [t](const Context&, const std::string& host, std::uint16_t type) -> Result<std::vector<std::string>> {
        auto it = t.find({host, type});
        if (it == t.end()) return fail("no such name");
        return it->second;
      };
}

TEST(MeshPeers, FullUrlsCarryPasswordThenADrawnServerName) {
  const auto s = settings();
  peersManager m(s);
  const auto urls = m.getPeersRAWURLs();
  ASSERT_EQ(urls.size(), 6u);
  std::set<std::string> drawn;
  const std::string schemes[] = {"tls://p1.test:8443", "quic://p1.test:443"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i < 2) {
      EXPECT_TRUE(urls[i].starts_with(schemes[i] + "?password=Rt7wPzLq2XnBv4Kd&sni=")) << urls[i];
    }
    const auto sni = urls[i].substr(urls[i].find("&sni=") + 5);
    EXPECT_TRUE(std::count(s.serverNames.begin(), s.serverNames.end(), sni)) << urls[i];
  }
  // Drawn anew for each URL.
  for (int i = 0; i < 50; ++i) drawn.insert(m.peers[0].fullUrl());
  EXPECT_GT(drawn.size(), 1u);

  // Keys a built-in URL has keep their values and gain ours; keys stay sorted.
  peer withQuery("tls://p.test:8443?sni=own.example&key=1", s);
  const auto u = withQuery.fullUrl();
  EXPECT_TRUE(u.starts_with("tls://p.test:8443?key=1&password=Rt7wPzLq2XnBv4Kd&sni=own.example&sni=")) << u;
  EXPECT_EQ(peer("no scheme", s).getHostname(), "");
  EXPECT_EQ(randomRecord({}), "");
}

TEST(MeshPeers, AddressUrlsFromTheMeshResolversThenThePublicOnes) {
  auto s = settings();
  s.meshLookup = table({{{"p1.test", dnsutils::TypeA}, {"192.0.2.1"}}});
  s.publicLookup = table({{{"p1.test", dnsutils::TypeAAAA}, {"2001:db8::1"}},
                          {{"p2.test", dnsutils::TypeA}, {"192.0.2.2"}},
                          {{"p3.test", dnsutils::TypeA}, {"192.0.2.3"}}});
  peersManager m(s);
  const auto urls = m.getPeersIPURLs(Context::background());
  std::vector<std::string> heads;
  for (const auto& u : urls) heads.push_back(u.substr(0, u.find('?')));
  EXPECT_EQ(heads, (std::vector<std::string>{"tls://192.0.2.1:8443", "tls://[2001:db8::1]:8443",
                                             "quic://192.0.2.1:443", "quic://[2001:db8::1]:443",
                                             "tls://192.0.2.2:8443", "quic://192.0.2.2:443",
                                             "tls://192.0.2.3:8443", "quic://192.0.2.3:443"}));
  for (const auto& u : urls) EXPECT_NE(u.find("?password=Rt7wPzLq2XnBv4Kd&sni="), std::string::npos) << u;
}

TEST(MeshPeers, AHostNeitherResolverKnowsLeavesFewerAddressesThanPeers) {
  struct Case {
    std::vector<std::string> known;  // hosts with an IPv4 address only
    std::size_t addresses;
  };
  for (const Case& c : {Case{{"p1.test", "p2.test", "p3.test"}, 6}, Case{{"p1.test", "p3.test"}, 4}}) {
    auto s = settings();
    std::map<std::pair<std::string, std::uint16_t>, std::vector<std::string>> t;
    for (const auto& h : c.known) t[{h, dnsutils::TypeA}] = {"198.51.100.7"};
    s.publicLookup = table(t);
    peersManager m(s);
    // As many as the full URLs means the node takes them; fewer, it keeps its peers.
    EXPECT_EQ(m.getPeersIPURLs(Context::background()).size(), c.addresses);
    EXPECT_EQ(m.getPeersRAWURLs().size(), 6u);
  }
}

}  // namespace
}  // namespace velmora::mesh
