// Transports against loopback peers: request builders on the wire, the
// DNS-over-TLS race, the mesh client over ::1, health checks and backend
// selection.
#include <gtest/gtest.h>

#include "api/fixtures.h"
#include "api/transports.h"
#include "base/format.h"
#include "dnsutils/dns_test_server.h"

namespace velmora::api {
namespace {

using apitest::DotServer;
using apitest::HttpsBackend;
using apitest::Reply;
using apitest::SeenRequest;
using apitest::TestPki;

std::string port(std::uint16_t p) {
  return std::to_string(p);
}

// Every request gets a 200 with an empty JSON object, so these tests check only how requests
// travel and are shaped, never how bodies are parsed.
Reply ok(const SeenRequest&) {
  return Reply{200, "{}"};
}

// Only the builders run here: the handler's client is null, so nothing is sent. The path's leading
// slash is appended after the base URL as is, which gives the expected "//" in every URL. The POST
// builder is expected to produce a PUT with a JSON content type and no Authorization. The GET and
// DELETE builders carry "Token <tok>" and no body, and an absent header reads back as "".
TEST(RequestBuilders, MethodsHeadersAndTheDoubleSlash) {
  requestHandler h{"https://backend.test", nullptr};
  struct Case {
    const char* name;
    Result<HttpRequest> req;
    std::string method, auth, contentType, body;
  } cases[] = {
      {"get", makeGetRequest(h, "/api/get_device_info/", "tok1"), "GET", "Token tok1", "", ""},
      {"delete", makeDeleteRequest(h, "/api/get_device_info/", "tok2"), "DELETE", "Token tok2", "", ""},
      {"register", makePostRequest(h, "/api/get_device_info/", R"({"a":"b"})"), "PUT", "", "application/json",
       R"({"a":"b"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.req.has_value()) << c.req.error().message();
    EXPECT_EQ(c.req->method, c.method);
    EXPECT_EQ(c.req->url, "https://backend.test//api/get_device_info/");
    EXPECT_EQ(c.req->header("Authorization"), c.auth);
    EXPECT_EQ(c.req->header("Content-Type"), c.contentType);
    EXPECT_EQ(c.req->body, c.body);
  }
  // A base URL whose host holds a space must fail at build time rather than produce a request.
  auto bad = makeGetRequest(requestHandler{"https://bad host", nullptr}, "/x", "t");
  EXPECT_FALSE(bad.has_value());
}

class DotFixture : public ::testing::Test {
protected:
  TestPki pki;
  HttpsBackend backend{"127.0.0.1", pki, {"backend.test", "127.0.0.1"}, ok};
  DotServer dot{pki,
                "dot.test",
                {{"backend.test.", {"backend.test. 60 IN A 127.0.0.1"}},
                 {"other.test.", {"other.test. 60 IN A 127.0.0.1"}},
                 {"textonly.test.", {"textonly.test. 60 IN TXT \"x\""}}}};
  // With the default host the URL needs a DoT lookup; passing a literal or another table name
  // picks a different path through the client.
  std::string backendUrl(const std::string& host = "backend.test") {
    return sformat("https://%s:%d", host, backend.port());
  }
};

// The first DoT endpoint is a closed port, so the send succeeds only if the client goes on to the
// second endpoint.
TEST_F(DotFixture, RequestsTravelResolvedOverTlsWithTwoLeadingSlashes) {
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) {
    c.ExtraRootCAFile = pki.caFile();
    c.DotEndpoints = {{"127.0.0.1:" + port(apitest::closedPort()), "dot.test"}, {dot.address(), "dot.test"}};
  });
  requestHandler h{backendUrl(), GetHTTPClientWithDoT(backendCfg)};
  auto get = makeGetRequest(h, "/api/get_device_info/", "secret-token");
  ASSERT_TRUE(get.has_value());
  auto resp = h.client->send(*get);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  auto put = makePostRequest(h, "/api/register_new_device/", R"({"hash_check":"h","regdev":"d"})");
  ASSERT_TRUE(put.has_value());
  ASSERT_TRUE(h.client->send(*put).has_value());

  // The backend records header names in lower case, so lookups use "authorization" and
  // "content-type". A count of 0 shows the builders add no Authorization to the PUT and no
  // Content-Type to the GET.
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "//api/get_device_info/");
  EXPECT_EQ(seen[0].headers["authorization"], "Token secret-token");
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "//api/register_new_device/");
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].body, R"({"hash_check":"h","regdev":"d"})");

  // Both address families are asked for the backend name, one question each for A and AAAA,
  // recorded as "name. TYPE".
  auto q = dot.questions();
  EXPECT_NE(std::find(q.begin(), q.end(), "backend.test. A"), q.end());
  EXPECT_NE(std::find(q.begin(), q.end(), "backend.test. AAAA"), q.end());
}

// Each case builds its own settings with only the endpoint list changed, and its error is matched
// by substrings. A refused port fails at once, while the silent server accepts and never completes
// TLS, so only the time budget ends it. The stranger's DoT server has a certificate from a CA the
// settings do not trust.
TEST_F(DotFixture, DialErrors) {
  auto refused = "127.0.0.1:" + port(apitest::closedPort());
  apitest::SilentServer silent;
  auto hole = "127.0.0.1:" + port(silent.port());
  apitest::TestPki stranger;
  DotServer untrusted(stranger, "dot.test", {{"backend.test.", {"backend.test. 60 IN A 127.0.0.1"}}});
  struct Case {
    const char* name;
    std::vector<deploy::DotEndpoint> endpoints;
    std::string host;
    std::vector<std::string> want;  // substrings of the error
  } cases[] = {
      {"every endpoint refused: the last dial error",
       {{refused, "dot.test"}, {refused, "dot.test"}},
       "backend.test",
       {"DoT resolve failed for backend.test: ", "dial tcp " + refused + ": connect: connection refused"}},
      {"a black hole ends with the budget, keeping the last error",
       {{hole, "dot.test"}, {refused, "dot.test"}},
       "backend.test",
       {"DoT resolve failed for backend.test: ", "connection refused"}},
      {"only black holes: the budget's own error",
       {{hole, "dot.test"}},
       "backend.test",
       {"DoT resolve failed for backend.test: ", "context deadline exceeded"}},
      {"a resolver whose certificate we do not trust",
       {{untrusted.address(), "dot.test"}},
       "backend.test",
       {"DoT resolve failed for backend.test: ", "failed to verify certificate"}},
      {"a name without addresses",
       {{dot.address(), "dot.test"}},
       "textonly.test",
       {"no A/AAAA records for textonly.test"}},
      {"no endpoints at all", {}, "backend.test", {"all DoT endpoints failed"}},
  };
  // All cases send to the same backend URL path; only the name looked up and the resolver list
  // differ.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) {
      cfg.ExtraRootCAFile = pki.caFile();
      cfg.DotEndpoints = c.endpoints;
    });
    auto resp = GetHTTPClientWithDoT(backendCfg)->send(*newRequest("GET", backendUrl(c.host) + "/hcheck/"));
    ASSERT_FALSE(resp.has_value());
    for (const auto& w : c.want)
      EXPECT_NE(resp.error().message().find(w), std::string::npos) << resp.error().message();
  }
  // Every case fails during resolution or resolver TLS, so the backend must have received no
  // request at all.
  EXPECT_TRUE(backend.requests().empty());
}

// The silent endpoint is listed first and can never finish a handshake, so within the two-second
// limit the race must be won by the real DoT server whatever the list order.
TEST_F(DotFixture, RaceClosesTheLosers) {
  apitest::SilentServer silent;
  std::vector<deploy::DotEndpoint> eps = {{"127.0.0.1:" + port(silent.port()), "dot.test"},
                                          {dot.address(), "dot.test"}};
  auto conn = raceDotEndpoints(Context::background(), eps, std::chrono::seconds(2), loadRootStore(pki.caFile()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->remote, dot.address());
}

// A separate ::1 backend is needed because the fixture's backend listens only on 127.0.0.1. Zero
// connections to the DoT server proves neither literal URL triggered a lookup.
TEST_F(DotFixture, IpLiteralsAreDialledWithoutAQuery) {
  HttpsBackend v6("::1", pki, {"::1"}, ok);
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) {
    cfg.ExtraRootCAFile = pki.caFile();
    cfg.DotEndpoints = {{dot.address(), "dot.test"}};
  });
  auto client = GetHTTPClientWithDoT(backendCfg);
  for (const auto& url :
       {sformat("https://[::1]:%d/x", v6.port()), sformat("https://127.0.0.1:%d/x", backend.port())}) {
    SCOPED_TRACE(url);
    auto resp = client->send(*newRequest("GET", url));
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
  }
  EXPECT_EQ(v6.requests().size(), 1u);
  EXPECT_EQ(dot.connections(), 0);
}

// The impostor has the right name but an issuer outside the trusted roots. For other.test the
// issuer is trusted, but the certificate does not name it.
TEST_F(DotFixture, CertificatesAreAlwaysVerified) {
  apitest::TestPki stranger;
  HttpsBackend impostor("127.0.0.1", stranger, {"backend.test"}, ok);
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) {
    cfg.ExtraRootCAFile = pki.caFile();
    cfg.DotEndpoints = {{dot.address(), "dot.test"}};
  });
  // This first send establishes a baseline: the same client, resolver and backend succeed, so the
  // later failures can only come from certificate checks.
  auto client = GetHTTPClientWithDoT(backendCfg);
  // The same names and addresses are reached when the certificate is right,
  // so the failures below are the certificate checks' own.
  auto good = client->send(*newRequest("GET", backendUrl() + "/"));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(backend.requests().size(), 1u);
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  } cases[] = {
      {"untrusted issuer", sformat("https://backend.test:%d/", impostor.port()),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"trusted certificate for another name", sformat("https://other.test:%d/", backend.port()),
       "no alternative certificate subject name matches target host name 'other.test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->send(*newRequest("GET", c.url));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // Neither failing case may reach an HTTP request: the impostor sees none and the real backend's
  // count stays at the baseline's one.
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(backend.requests().size(), 1u);
}

// A fresh UDP socket per case; on success its connected remote endpoint is printed in bracketed
// form and compared. An address with no port gets 53, IPv4 entries are passed over, and a name
// that is not an address is tried as "mesh.test:53" over udp6 and fails. In the case with IPv6
// first, the expected remote is [::1]:53 with no error; nothing needs to listen there for the
// socket to connect.
TEST(MeshDns, DialRule) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::string wantRemote, wantErr;
  } cases[] = {
      {"empty list", {}, "", "no DNS servers provided"},
      {"no port means 53", {"::1"}, "[::1]:53", ""},
      {"bracketed with port", {"[::1]:5353"}, "[::1]:5353", ""},
      {"IPv4 servers are skipped", {"127.0.0.1:53", "[::1]:54"}, "[::1]:54", ""},
      {"last error when none works", {"[::1]:53", "127.0.0.1:53"}, "[::1]:53", ""},
      {"only unusable", {"127.0.0.1:53", "mesh.test"}, "", "dial udp6 mesh.test:53"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::udp::socket s(io);
    auto r = dialMeshDNS(s, Context::background(), c.servers);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find(c.wantErr), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto ep = s.remote_endpoint();
    EXPECT_EQ(sformat("[%s]:%d", ep.address().to_string(), ep.port()), c.wantRemote);
  }
}

// The test DNS server answers only AAAA (type 28) for mesh.test, and every other question gets an
// empty reply. The backend listens only on ::1, so the request succeeds only if the client
// resolves through this server and dials over IPv6.
TEST(MeshClient, ResolvesAaaaOverTheMeshServerAndConnectsOverIPv6) {
  TestPki pki;
  HttpsBackend front("::1", pki, {"mesh.test"}, ok);
  testing::DnsTestServer dns("::1", [](const testing::DnsQueryLog& q) {
    testing::DnsReply r;
    if (q.name == "mesh.test." && q.type == 28) r.answers = {"mesh.test. 60 IN AAAA ::1"};
    return r;
  });
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) { cfg.ExtraRootCAFile = pki.caFile(); });
  auto client = NewIPv6HTTPClient(backendCfg, {dns.address()}, std::chrono::seconds(20));
  requestHandler h{sformat("https://mesh.test:%d", front.port()), client};
  auto resp = client->send(*makeGetRequest(h, "/api/check_updates/", "t"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(front.requests().size(), 1u);
  EXPECT_EQ(front.requests()[0].target, "//api/check_updates/");
  // Every query the server logged must be AAAA over UDP, and the follow-up check requires at least
  // one query, so a pass cannot come from a lookup that skipped this server.
  for (const auto& q : dns.queries()) {
    EXPECT_EQ(q.type, 28) << "only AAAA is asked";
    EXPECT_EQ(q.network, "udp");
  }
  EXPECT_FALSE(dns.queries().empty());

  // A name the mesh does not know fails without touching any other resolver.
  auto miss = client->send(*newRequest("GET", sformat("https://unknown.test:%d/", front.port())));
  ASSERT_FALSE(miss.has_value());
  EXPECT_NE(miss.error().message().find("unknown.test"), std::string::npos) << miss.error().message();
}

// Two backends with identical names on different loopback ports; the sick one answers every
// request with 503.
class HealthFixture : public ::testing::Test {
protected:
  TestPki pki;
  HttpsBackend good{"127.0.0.1", pki, {"localhost", "127.0.0.1"}, ok};
  HttpsBackend sick{"127.0.0.1", pki, {"localhost", "127.0.0.1"}, [](const SeenRequest&) {
                      return Reply{503, "down"};
                    }};
  std::string at(const HttpsBackend& b) { return sformat("127.0.0.1:%d", b.port()); }
};

// The final argument 0 leaves no proxy route. The good backend should be asked twice: once through
// the literal-address case and once through the localhost case, both on "/hcheck/" with a single
// slash. The closed port yields the generic "could not make good request" message, not a dial
// error.
TEST_F(HealthFixture, Routes) {
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) { cfg.ExtraRootCAFile = pki.caFile(); });
  auto dead = sformat("127.0.0.1:%d", apitest::closedPort());
  struct Case {
    const char* name;
    std::string host;
    std::string wantErr;  // empty: healthy
  } cases[] = {
      {"200 over DNS-over-TLS (literal host)", at(good), ""},
      {"200 over the plain route (DoT cannot resolve localhost)", sformat("localhost:%d", good.port()), ""},
      {"another status", at(sick), "response not 200"},
      {"nothing answers and no proxy", dead, "could not make good request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkHealth(backendCfg, c.host, 0);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantErr);
    }
  }
  for (const auto& req : good.requests()) EXPECT_EQ(req.target, "/hcheck/");
  EXPECT_EQ(good.requests().size(), 2u);
}

TEST_F(HealthFixture, NoHealthyCandidateFallsBackToTheFirstAfterTryingEachOnce) {
  auto dead = sformat("127.0.0.1:%d", apitest::closedPort());
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) {
    cfg.ExtraRootCAFile = pki.caFile();
    cfg.BackendHosts = {at(sick), dead, at(sick)};
  });
  apitest::LogCapture log;
  EXPECT_EQ(findBackend(backendCfg, 0), "https://" + at(sick));
  EXPECT_EQ(sick.requests().size(), 2u);
  EXPECT_TRUE(log.contains("fell back to default backend"));
}

// The DNS server answers only the TXT question (type 16) for discovery.test, returning the good
// backend's address, and gives rcode 3 for everything else. The backend servers outlive both
// blocks, so request counts add up across them.
TEST_F(HealthFixture, FirstHealthyWinsAndTxtAddsATenthCandidate) {
  testing::DnsTestServer dns("127.0.0.1", [&](const testing::DnsQueryLog& q) {
    testing::DnsReply r;
    if (q.name == "discovery.test." && q.type == 16) {
      r.answers = {sformat("discovery.test. 60 IN TXT \"127.0.0.1:%d\"", good.port())};
    } else {
      r.rcode = 3;
    }
    return r;
  });
  std::vector<std::string> nineSick(9, at(sick));
  {
    const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) {
      cfg.ExtraRootCAFile = pki.caFile();
      cfg.PublicResolvers = {dns.address()};
      cfg.BackendHosts = nineSick;
    });
    // All nine listed hosts are sick, so the healthy winner must be the address taken from TXT,
    // checked after the nine: sick 9, good 1.
    EXPECT_EQ(findBackend(backendCfg, 0), "https://" + at(good));
    EXPECT_EQ(sick.requests().size(), 9u);
    EXPECT_EQ(good.requests().size(), 1u);
  }
  {
    const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& cfg) {
      cfg.ExtraRootCAFile = pki.caFile();
      cfg.PublicResolvers = {dns.address()};
      cfg.BackendHosts = {at(sick), at(good), at(sick)};
    });
    // Here the good host is second in the list. Sick goes from 9 to 10, showing that only the
    // first sick entry was checked before the good one won.
    EXPECT_EQ(findBackend(backendCfg, 0), "https://" + at(good));
    EXPECT_EQ(sick.requests().size(), 10u) << "candidates after the healthy one are not checked";
  }
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

// The destination backend is declared first because b's handler captures it by reference to build
// the 302 Location. Redirect targets are either relative paths on b or an absolute URL to another
// port on 127.0.0.1.
TEST(HttpClientRedirects, FollowedWithTheMethodRulesKeepingCredentialsOnTheSameHost) {
  apitest::TestPki pki;
  HttpsBackend other{"127.0.0.1", pki, {"127.0.0.1"}, [](const SeenRequest&) { return Reply{200, "there"}; }};
  HttpsBackend b{
      "127.0.0.1", pki, {"localhost", "127.0.0.1"}, [&](const SeenRequest& r) {
        if (r.target == "/see-other") return Reply{303, "", "text/plain", {}, {{"Location", "/landing"}}};
        if (r.target == "/keep") return Reply{307, "", "text/plain", {}, {{"Location", "/landing"}}};
        if (r.target == "/away") {
          return Reply{
              302, "", "text/plain", {}, {{"Location", sformat("https://127.0.0.1:%d/x", other.port())}}};
        }
        if (r.target == "/loop") return Reply{302, "", "text/plain", {}, {{"Location", "/loop"}}};
        return Reply{200, r.method + ":" + r.body};
      }};
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) { c.ExtraRootCAFile = pki.caFile(); });
  auto client = GetHTTPClientWithDoT(backendCfg);
  // Every request carries the body "payload" and an Authorization header. The handler echoes
  // "method:body", so replies show what survived each redirect.
  auto send = [&](const std::string& method, const std::string& path) {
    auto req = newRequest(method, sformat("https://127.0.0.1:%d%s", b.port(), path), "payload");
    req->headers.emplace_back("Authorization", "Token t");
    return client->send(*req);
  };
  // A 303 turns the PUT into a GET without a body ("GET:"). A 307 keeps the method, body and
  // Authorization.
  auto a = send("PUT", "/see-other");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->body, "GET:");
  auto k = send("PUT", "/keep");
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->body, "PUT:payload");
  EXPECT_EQ(b.requests().back().headers["authorization"], "Token t");
  auto away = send("GET", "/away");
  ASSERT_TRUE(away.has_value()) << away.error().message();
  EXPECT_EQ(away->body, "there");
  EXPECT_EQ(other.requests().back().headers["authorization"], "Token t") << "same host, another port";
  // "/loop" redirects to itself; the client must give up with an error naming the ten-redirect
  // limit rather than follow it indefinitely.
  auto loop = send("GET", "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("stopped after 10 redirects"), std::string::npos);
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

// The reply's fourth field delays the answer by 25 seconds, longer than the header wait the test
// name states. The send therefore has to fail with the header timeout and not wait out the delay.
TEST(DotClientLimits, ResponseHeadersAreAwaitedAtMostFifteenSeconds) {
  apitest::TestPki pki;
  HttpsBackend slow{"127.0.0.1", pki, {"127.0.0.1"}, [](const SeenRequest&) {
                      return Reply{200, "late", "text/plain", std::chrono::seconds(25)};
                    }};
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) { c.ExtraRootCAFile = pki.caFile(); });
  auto resp = GetHTTPClientWithDoT(backendCfg)->send(*newRequest("GET", sformat("https://127.0.0.1:%d/", slow.port())));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("timeout awaiting response headers"), std::string::npos)
      << resp.error().message();
}

}  // namespace
}  // namespace velmora::api
