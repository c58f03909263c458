/*
 * Runs the two resolvers against DnsTestServer instances on loopback with scripted answers.
 * GetDNSRecordsYgg takes the mesh list and asks one server at a time; GetDNSRecords races the
 * public list over UDP and TCP. useServers fills ResolverSettings; each test then checks returned
 * text per record type, the order servers are tried, which failure is reported, deadlines set
 * through ScopedContext, and what each server logged. The race has a built-in five-second budget,
 * so tests whose race finds nothing either accept that wait or set a shorter caller deadline.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "dnsutils/dns_test_server.h"
#include "dnsutils/dnsutils.h"

namespace velmora::dnsutils {
namespace {

using namespace std::chrono_literals;
using testing::DnsQueryLog;
using testing::DnsReply;
using testing::DnsTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers every question for `name` with `records`, anything else NXDOMAIN.
DnsTestServer::Handler zone(std::string name, std::vector<std::string> records) {
  // Logged names are fully qualified, so callers pass name with its trailing dot.
  return [name, records](const DnsQueryLog& q) {
    DnsReply r;
    if (q.name == name) {
      r.answers = records;
    } else {
      // 3 is NXDOMAIN.
      r.rcode = 3;
    }
    return r;
  };
}

class Resolvers : public ::testing::Test {
protected:
  void useServers(std::vector<std::string> publicResolvers, std::vector<std::string> mesh) {
    // ResolverSettings takes the mesh list first and the public list second, the reverse of this
    // helper's argument order.
    servers_ = {std::move(mesh), std::move(publicResolvers)};
  }
  ResolverSettings servers_;
};

// IP literals are answered without a query, and type mismatches and an empty domain fail before
// any network use.
TEST_F(Resolvers, MeshAnswersIPLiteralsWithoutQuery) {
  DnsTestServer mesh("::1", zone("x.test.", {}));
  useServers({}, {mesh.address()});
  struct Case {
    std::string domain;
    std::uint16_t type;
    std::string want;  // the single text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.9", TypeA, "203.0.113.9", true},
      {"::ffff:203.0.113.9", TypeA, "203.0.113.9", true},
      {"2001:DB8::1", TypeAAAA, "2001:db8::1", true},
      {"2001:db8::1", TypeA, "input is IPv6, but requested record type is A", false},
      {"203.0.113.9", TypeAAAA, "input is IPv4, but requested record type is AAAA", false},
      {"::ffff:203.0.113.9", TypeAAAA, "input is IPv4, but requested record type is AAAA", false},
      {"203.0.113.9", TypeTXT, "input is an IP address, unsupported query type for direct return: 16", false},
      {"", TypeA, "domain is empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " type " + std::to_string(c.type));
    auto r = GetDNSRecordsYgg(Context::background(), servers_, c.domain, c.type);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().str();
      EXPECT_THAT(*r, ElementsAre(c.want));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().str(), c.want);
    }
  }
  // None of the eight cases reached the server.
  EXPECT_TRUE(mesh.queries().empty());
}

TEST_F(Resolvers, TextFormsPerTypeDifferBetweenMeshAndRace) {
  // One answer shape per type. n is the name as asked, with its trailing dot.
  DnsTestServer server("::1", [](const DnsQueryLog& q) {
    DnsReply r;
    const std::string n = q.name;
    switch (q.type) {
      case TypeA:
        // A CNAME in front of the address: only the address is the answer.
        r.answers = {n + " CNAME real.test.", "real.test. A 192.0.2.1", "real.test. A 192.0.2.2"};
        break;
      case TypeAAAA:
        r.answers = {n + " AAAA 2001:db8::5"};
        break;
      case TypeTXT:
        r.answers = {n + " TXT \"ab\" \"cd\""};
        break;
      case TypeMX:
        r.answers = {n + " MX 10 mail.test."};
        break;
      case TypeSRV:
        r.answers = {n + " SRV 1 2 443 srv.test."};
        break;
      case TypeNS:
        r.answers = {n + " NS ns1.test."};
        break;
      case TypeCNAME:
        r.answers = {n + " CNAME target.test."};
        break;
      case TypePTR:
        r.answers = {n + " PTR host.test."};
        break;
    }
    return r;
  });
  struct Case {
    std::uint16_t type;
    std::vector<std::string> mesh;
    std::vector<std::string> race;  // empty: the race finds no records
  };
  // The mesh gives MX as the exchange only, SRV as target, port, priority, weight, and TXT strings
  // joined by a space. The race gives MX with its preference, SRV as priority, weight, port,
  // target, TXT strings concatenated, and finds nothing for CNAME and PTR.
  const Case cases[] = {
      {TypeA, {"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
      {TypeAAAA, {"2001:db8::5"}, {"2001:db8::5"}},
      {TypeTXT, {"ab cd"}, {"abcd"}},
      {TypeMX, {"mail.test."}, {"10 mail.test."}},
      {TypeSRV, {"srv.test. 443 1 2"}, {"1 2 443 srv.test."}},
      {TypeNS, {"ns1.test."}, {"ns1.test."}},
      {TypeCNAME, {"target.test."}, {}},
      {TypePTR, {"host.test."}, {}},
  };
  useServers({}, {server.address()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", c.type);
    ASSERT_TRUE(r.has_value()) << r.error().str();
    EXPECT_EQ(*r, c.mesh);
  }
  // The race has a 5-second budget that CNAME and PTR would use up; those two
  // go under a shorter caller deadline.
  useServers({server.address()}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A one-second deadline caps each case, so CNAME and PTR fail long before the five-second
    // budget.
    ScopedContext ctx(Context::background(), 1s);
    auto r = GetDNSRecords(ctx.ctx(), servers_, "x.test", c.type);
    if (c.race.empty()) {
      ASSERT_FALSE(r.has_value());
      // Only the prefix and suffix are fixed; the middle carries the server address.
      EXPECT_THAT(r.error().str(), StartsWith("DNS lookup failed: "));
      EXPECT_THAT(r.error().str(), HasSubstr(": no records"));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().str();
      EXPECT_EQ(*r, c.race);
    }
  }
}

// With or without the trailing dot, each call sends the same single question over UDP.
TEST_F(Resolvers, MeshSendsOneFullyQualifiedRecursiveQuestion) {
  DnsTestServer mesh("::1", zone("host.test.", {"host.test. A 192.0.2.7"}));
  useServers({}, {mesh.address()});
  for (const char* name : {"host.test", "host.test."}) {
    auto r = GetDNSRecordsYgg(Context::background(), servers_, name, TypeA);
    ASSERT_TRUE(r.has_value()) << r.error().str();
    EXPECT_THAT(*r, ElementsAre("192.0.2.7"));
  }
  auto q = mesh.queries();
  // Two calls give exactly two queries: no retry and no TCP fallback after a good UDP answer.
  ASSERT_EQ(q.size(), 2u);
  for (const auto& one : q) {
    EXPECT_EQ(one.name, "host.test.");
    EXPECT_EQ(one.type, TypeA);
    EXPECT_EQ(one.network, "udp");
  }
}

// Blank and whitespace-only entries are skipped: the lookup goes from nx straight to good, and nx
// is asked once.
TEST_F(Resolvers, MeshTriesServersInOrderAndReportsTheLastFailure) {
  DnsTestServer nx("::1", [](const DnsQueryLog&) { return DnsReply{.rcode = 3}; });
  DnsTestServer servfail("::1", [](const DnsQueryLog&) { return DnsReply{.rcode = 2}; });
  DnsTestServer empty(
      "::1", [](const DnsQueryLog& q) { return DnsReply{.answers = {q.name + " TXT \"only text\""}}; });
  DnsTestServer good("::1", zone("x.test.", {"x.test. A 192.0.2.9"}));

  useServers({}, {nx.address(), "  ", "", good.address()});
  auto r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_THAT(*r, ElementsAre("192.0.2.9"));
  EXPECT_EQ(nx.queries().size(), 1u);

  // When every server fails, the error comes from the last one asked, whatever its kind. empty
  // returns only TXT for an A question, which reads as no records found.
  useServers({}, {nx.address(), servfail.address(), empty.address()});
  r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "dns server " + empty.address() + ": no records found");

  // Swapping the order swaps the reported error: here SERVFAIL is last.
  useServers({}, {empty.address(), servfail.address()});
  r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "dns server " + servfail.address() + ": rcode=SERVFAIL");

  useServers({}, {servfail.address(), nx.address()});
  r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "dns server " + nx.address() + ": rcode=NXDOMAIN");

  // An entry without a colon is a host on port 53 (nothing listens on this
  // loopback address, so the failure is the transport's).
  useServers({}, {" 127.255.255.254 "});
  r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("dns server 127.255.255.254:53: "));

  // An empty list and a list of only blanks give the same error.
  for (std::vector<std::string> none : {std::vector<std::string>{}, {"", " \t"}}) {
    useServers({}, none);
    r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().str(), "no usable dns servers");
  }
}

// NXDOMAIN from the first server does not end the lookup; the silent second server's timeout is
// what gets reported. Each server is asked once.
TEST_F(Resolvers, MeshNXDomainThenTimeoutReturnsTheTimeout) {
  DnsTestServer nx("::1", [](const DnsQueryLog&) { return DnsReply{.rcode = 3}; });
  DnsTestServer silent("::1", [](const DnsQueryLog&) { return DnsReply{.silent = true}; });
  useServers({}, {nx.address(), silent.address()});
  auto r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("dns server " + silent.address() + ": "));
  EXPECT_THAT(r.error().str(), ::testing::AnyOf(HasSubstr("i/o timeout"), HasSubstr("deadline")));
  EXPECT_EQ(nx.queries().size(), 1u);
  EXPECT_EQ(silent.queries().size(), 1u);
}

// The datagram with the altered id arrives first and the real answer 50 ms later; only a reply
// with the query's id counts.
TEST_F(Resolvers, DatagramsWithAnotherIdAreNotTheAnswer) {
  DnsTestServer forgedThenReal("::1", [](const DnsQueryLog& q) {
    return DnsReply{
        .answers = {q.name + " A 192.0.2.8"}, .delay = std::chrono::milliseconds(50), .forgedFirst = true};
  });
  useServers({}, {forgedThenReal.address()});
  auto r = GetDNSRecordsYgg(Context::background(), servers_, "x.test", TypeA);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_THAT(*r, ElementsAre("192.0.2.8"));

  DnsTestServer forgedOnly("::1", [](const DnsQueryLog& q) {
    return DnsReply{.answers = {q.name + " A 192.0.2.8"}, .silent = true, .forgedFirst = true};
  });
  useServers({}, {forgedOnly.address()});
  // With only the forged datagram, the lookup keeps waiting until the 500 ms deadline and reports
  // ErrDeadlineExceeded.
  ScopedContext ctx(Context::background(), 500ms);
  r = GetDNSRecordsYgg(ctx.ctx(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().str();
}

// Two silent servers and a 200 ms deadline: the caller's deadline ends the lookup, not a
// per-server timeout.
TEST_F(Resolvers, MeshLookupIsBoundedByTheCallersDeadline) {
  DnsTestServer silent("::1", [](const DnsQueryLog&) { return DnsReply{.silent = true}; });
  useServers({}, {silent.address(), silent.address()});
  ScopedContext ctx(Context::background(), 200ms);
  auto r = GetDNSRecordsYgg(ctx.ctx(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().str();
}

// The fast server answers after 300 ms and the slow ones after 20 s, so only the fast answer can
// win within the budget.
TEST_F(Resolvers, RaceReturnsTheFastestAnswerAndStopsTheRest) {
  auto answer = [](std::string ip, std::chrono::milliseconds delay) {
    return [ip, delay](const DnsQueryLog& q) {
      return DnsReply{.answers = {q.name + " A " + ip}, .delay = delay};
    };
  };
  DnsTestServer slow1("127.0.0.1", answer("192.0.2.1", 20s));
  DnsTestServer fast("127.0.0.1", answer("192.0.2.2", 300ms));
  DnsTestServer slow2("127.0.0.1", answer("192.0.2.3", 20s));
  useServers({slow1.address(), fast.address(), slow2.address()}, {});

  auto r = GetDNSRecords(Context::background(), servers_, "x.test", TypeA);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_THAT(*r, ElementsAre("192.0.2.2"));
  // Every resolver was asked over both transports, and each slow TCP attempt
  // hung up without waiting for its answer.
  int slowTcp = 0;
  // Each slow server must see as many abandoned TCP clients as it logged TCP queries, showing the
  // race closed its losing connections.
  for (auto* s : {&slow1, &slow2}) {
    int tcp = 0;
    for (const auto& one : s->queries()) tcp += one.network == "tcp";
    EXPECT_TRUE(s->waitAbandoned(tcp, 10s));
    slowTcp += tcp;
  }
  EXPECT_GE(slowTcp, 1);
  // Every server, the winner included, received exactly one UDP query.
  for (auto* s : {&slow1, &fast, &slow2}) {
    int udp = 0;
    for (const auto& one : s->queries()) udp += one.network == "udp";
    EXPECT_EQ(udp, 1);
  }
}

// UDP queries get no reply, so the answer must come over TCP. The IP literal is sent as the name
// "203.0.113.9." rather than returned directly as the mesh does.
TEST_F(Resolvers, RaceUsesTCPWhenUDPIsSilentAndHasNoShortcutForAddresses) {
  DnsTestServer tcpOnly("127.0.0.1", [](const DnsQueryLog& q) {
    if (q.network == "udp") return DnsReply{.silent = true};
    return DnsReply{.answers = {q.name + " A 192.0.2.44"}};
  });
  useServers({tcpOnly.address()}, {});
  auto r = GetDNSRecords(Context::background(), servers_, "203.0.113.9", TypeA);
  ASSERT_TRUE(r.has_value()) << r.error().str();
  EXPECT_THAT(*r, ElementsAre("192.0.2.44"));
  auto q = tcpOnly.queries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front().name, "203.0.113.9.");
}

// NXDOMAIN from a and an empty NOERROR from b do not end the race early. It waits out the
// five-second budget (4900 ms allows for timer slack) and then reports no records. Four queries
// means each server was asked once over UDP and once over TCP.
TEST_F(Resolvers, RaceForAMissingNameFailsOnlyAtTheBudgetsEnd) {
  DnsTestServer a("127.0.0.1", [](const DnsQueryLog&) { return DnsReply{.rcode = 3}; });
  DnsTestServer b("127.0.0.1", [](const DnsQueryLog&) { return DnsReply{}; });
  useServers({a.address(), b.address()}, {});
  const auto start = Clock::now();
  auto r = GetDNSRecords(Context::background(), servers_, "missing.test", TypeA);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().str(), StartsWith("DNS lookup failed: 127.0.0.1:"));
  EXPECT_THAT(r.error().str(), ::testing::EndsWith(": no records"));
  EXPECT_GE(took, 4900ms);
  EXPECT_EQ(a.queries().size() + b.queries().size(), 4u);
}

// With no resolvers the race just waits, and the error is the context's deadline.
TEST_F(Resolvers, RaceWithNoResolversFailsWithTheBudgetsError) {
  useServers({}, {});
  ScopedContext ctx(Context::background(), 100ms);
  auto r = GetDNSRecords(ctx.ctx(), servers_, "x.test", TypeA);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "DNS lookup failed: context deadline exceeded");
}

// Two TXT records come back and the first one, "first", is returned. A missing name gives the
// race's no-records error.
TEST_F(Resolvers, TXTFromDomainGivesTheFirstTextOrTheLookupError) {
  DnsTestServer server("127.0.0.1",
                       zone("two.test.", {"two.test. TXT \"first\"", "two.test. TXT \"se\" \"cond\""}));
  useServers({server.address()}, {});
  auto t = GetTXTFromDomain(servers_, "two.test");
  ASSERT_TRUE(t.has_value()) << t.error().str();
  EXPECT_EQ(*t, "first");

  auto none = GetTXTFromDomain(servers_, "none.test");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().str(), StartsWith("DNS lookup failed: "));
  EXPECT_THAT(none.error().str(), ::testing::EndsWith(": no records"));
}

// Names match case-insensitively and plain numbers are accepted; 70000 is rejected because it does
// not fit a 16-bit type.
TEST(RecordTypes, ParseNamesAndNumbers) {
  EXPECT_EQ(ParseRecordType("a").value(), TypeA);
  EXPECT_EQ(ParseRecordType("SRV").value(), TypeSRV);
  EXPECT_EQ(ParseRecordType("65").value(), 65);
  EXPECT_FALSE(ParseRecordType("BOGUS").has_value());
  EXPECT_FALSE(ParseRecordType("70000").has_value());
}

}  // namespace
}  // namespace velmora::dnsutils
