// The REST client over real routes on loopback: route order and its log
// lines, status rules, registration answers, decoding and the query text.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/fixtures.h"
#include "base/format.h"
#include "dnsutils/dns_test_server.h"

namespace velmora::api {
namespace {

using apitest::DotServer;
using apitest::HttpsBackend;
using apitest::LogCapture;
using apitest::Reply;
using apitest::SeenRequest;
using apitest::TestPki;

// Each test gets a fresh PKI, an IPv4 HTTPS server for the DoT route, an IPv6 one for the mesh
// route, a DoT resolver and two mesh DNS servers, all torn down with the fixture.
class ApiFixture : public ::testing::Test {
protected:
  // backendCfg is declared last, so it is built after pki and dot; the lambda reads pki.caFile()
  // and dot.address(), which depend on that member order.
  ApiFixture()
      : backendCfg(apitest::testBackend([&](deploy::DeploymentConfig& c) {
          c.ExtraRootCAFile = pki.caFile();
          c.DotEndpoints = {{dot.address(), "dot.test"}};
        })) {}

  // Answers by path; anything else is 404.
  static HttpsBackend::Handler byPath(std::map<std::string, Reply> replies) {
    // The map is captured by value, so the handler outlives the argument it was built from.
    return [replies](const SeenRequest& r) {
      auto it = replies.find(r.target);
      return it == replies.end() ? Reply{404, "{}"} : it->second;
    };
  }

  // meshKnowsFront picks the mesh DNS server: meshDns resolves mesh.test to ::1, while
  // emptyMeshDns refuses every name, so the mesh route fails at resolution.
  VelmoraAPI api(bool meshKnowsFront = true) {
    auto* dns = meshKnowsFront ? &meshDns : &emptyMeshDns;
    // The mesh handler aims at mesh.test on front's port and resolves it only through the chosen
    // DNS server, with a 20-second client timeout.
    requestHandler ygg{sformat("https://mesh.test:%d", front.port()),
                       NewIPv6HTTPClient(backendCfg, {dns->address()}, std::chrono::seconds(20))};
    requestHandler dotH{sformat("https://backend.test:%d", backend.port()), GetHTTPClientWithDoT(backendCfg)};
    return VelmoraAPI(ygg, dotH, settings, backendCfg);
  }

  TestPki pki;
  // Both servers answer 404 until a test installs its own handler with setHandler.
  HttpsBackend backend{
      "127.0.0.1", pki, {"backend.test", "localhost"}, [](const SeenRequest&) { return Reply{404}; }};
  HttpsBackend front{"::1", pki, {"mesh.test"}, [](const SeenRequest&) { return Reply{404}; }};
  // Table keys are fully qualified names, with the trailing dot.
  DotServer dot{pki, "dot.test", {{"backend.test.", {"backend.test. 60 IN A 127.0.0.1"}}}};
  testing::DnsTestServer meshDns{"::1", [](const testing::DnsQueryLog& q) {
                                   testing::DnsReply r;
                                   if (q.name == "mesh.test.") r.answers = {"mesh.test. 60 IN AAAA ::1"};
                                   return r;
                                 }};
  // Rcode 3 is NXDOMAIN, the reply to every query here.
  testing::DnsTestServer emptyMeshDns{"::1",
                                      [](const testing::DnsQueryLog&) { return testing::DnsReply{3}; }};
  settings::VelmoraSettings settings;
  api::BackendSettings backendCfg;
};

// With yggOn false only the DoT route runs, so front sees no request and no ygg log line appears.
// Targets keep the double slash that the client sends.
TEST_F(ApiFixture, MeshOffSendsNothingToTheFront) {
  backend.setHandler(byPath(
      {{"//api/get_device_info/", Reply{200, R"({"customer":{"id":42,"first_name":"Ann"},"pin":"7788"})"}}}));
  LogCapture log;
  auto got = api().GetDeviceInfo("tok", /*yggOn=*/false);
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_EQ(got.value.customer.first_name, "Ann");
  EXPECT_EQ(got.value.pin, "7788");
  // customer.id decodes as a float, so 42 is compared as 42.0f.
  EXPECT_FLOAT_EQ(got.value.customer.id, 42.0f);
  EXPECT_TRUE(front.requests().empty());
  EXPECT_FALSE(log.contains("Got response from ygg"));
  EXPECT_TRUE(log.contains(
      sformat("Got response from dot, uri: https://backend.test:%d//api/get_device_info/", backend.port())));
  ASSERT_EQ(backend.requests().size(), 1u);
  // Header names are lowercase in SeenRequest, and the token goes out as "Token <tok>".
  EXPECT_EQ(backend.requests()[0].headers["authorization"], "Token tok");
}

// With the mesh on and front answering, the DoT route is never tried and backend records nothing.
TEST_F(ApiFixture, MeshAnswersFirstWhenOn) {
  front.setHandler(
      byPath({{"//api/check_updates/", Reply{200, R"({"version":2.803,"url":"https://dl.test/v"})"}}}));
  LogCapture log;
  auto got = api().GetUpdates("tok", /*yggOn=*/true);
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_FLOAT_EQ(got.value.version, 2.803f);
  EXPECT_EQ(got.value.url, "https://dl.test/v");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(log.contains(
      sformat("Got response from ygg, uri: https://mesh.test:%d//api/check_updates/", front.port())));
}

// The mesh name cannot resolve, so the mesh attempt fails ("ygg req err") and front gets no
// request. Its response log line is still written, then the DoT route runs and its 401 maps to
// ErrInvalidDeviceToken.
TEST_F(ApiFixture, MeshFailingThenDotAnswering401IsAnInvalidToken) {
  backend.setHandler(byPath({{"//api/get_device_info/", Reply{401, R"({"detail":"bad"})"}}}));
  LogCapture log;
  auto got = api(/*meshKnowsFront=*/false).GetDeviceInfo("tok", /*yggOn=*/true);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.err->is(ErrInvalidDeviceToken()));
  EXPECT_EQ(got.err->message(), "invalid device token");
  EXPECT_TRUE(log.contains("ygg req err"));
  EXPECT_TRUE(log.contains("Got response from ygg, uri:"));
  EXPECT_TRUE(log.contains("Got response from dot, uri:"));
  EXPECT_TRUE(front.requests().empty());
}

// Both routes are dead: the mesh name never resolves and the DoT handler targets a closed port.
TEST_F(ApiFixture, EveryRouteFailingWithoutProxyIsNoResponse) {
  requestHandler ygg{"https://mesh.test:1",
                     NewIPv6HTTPClient(backendCfg, {emptyMeshDns.address()}, std::chrono::seconds(20))};
  requestHandler dotH{sformat("https://127.0.0.1:%d", apitest::closedPort()), GetHTTPClientWithDoT(backendCfg)};
  settings.FreeProxyPort = 0;
  VelmoraAPI dead(ygg, dotH, settings, backendCfg);
  // All results are gathered first so every call runs before any assertion. Some methods report
  // through .err and others through .error(); the same message is required either way.
  std::vector<std::pair<const char*, std::optional<Error>>> results = {
      {"device info", dead.GetDeviceInfo("t", true).err},
      {"servers", dead.GetAWGTunnels("t", true).err},
      {"updates", dead.GetUpdates("t", true).err},
      {"search", dead.SearchDomainCollection("t", true, "x").error()},
      {"ru v4", dead.GetRuCidrIPv4("t", true).error()},
      {"ru v6", dead.GetRuCidrIPv6("t", false).error()},
      {"delete", dead.DeleteDevice("t", true).error()},
      {"register", dead.RegTrhoghAPI("d", "h", true).err},
  };
  // SCOPED_TRACE names the call whose assertion fails.
  for (const auto& [name, err] : results) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "There is no response");
  }
}

// get_device_awg reports any non-200 status as "response:<code>" and still hands back the body.
// delete_device accepts only 204, so a 200 with "{}" is refused. The ru-cidr document decodes to a
// map from name to CIDR list, and an empty list is kept.
TEST_F(ApiFixture, StatusRules) {
  backend.setHandler(byPath({
      {"//api/v6/get_device_awg/", Reply{500, "oops"}},
      {"//api/delete_device/", Reply{200, "{}"}},
      {"//api/openaccess/ipv4-ru.json", Reply{200, R"({"svc":["10.0.0.0/8","192.0.2.0/24"],"none":[]})"}},
  }));
  auto a = api();
  auto servers = a.GetAWGTunnels("t", false);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.err->message(), "response:500");
  EXPECT_EQ(servers.value, "oops");

  auto del = a.DeleteDevice("t", false);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message(), "response not 204");
  // The handler changes on the same api object; requests accumulate, so back() is the newest.
  backend.setHandler(byPath({{"//api/delete_device/", Reply{204, ""}}}));
  EXPECT_TRUE(a.DeleteDevice("t", false).has_value());
  EXPECT_EQ(backend.requests().back().method, "DELETE");

  // This is reinstalled because the previous handler answered only delete_device.
  backend.setHandler(byPath(
      {{"//api/openaccess/ipv4-ru.json", Reply{200, R"({"svc":["10.0.0.0/8","192.0.2.0/24"],"none":[]})"}}}));
  auto cidr = a.GetRuCidrIPv4("t", false);
  ASSERT_TRUE(cidr.has_value()) << cidr.error().message();
  EXPECT_EQ((*cidr)["svc"], (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
  EXPECT_TRUE((*cidr)["none"].empty());
}

// Only a 201 counts as created. Token and pin must both be strings. A string token is still
// returned when the pin is bad (T2, T3), with the pin left empty, while a numeric token yields
// neither value. Unknown keys such as "extra" are ignored.
TEST_F(ApiFixture, Registration) {
  struct Case {
    const char* name;
    Reply reply;
    std::string token, pin, err;
  } cases[] = {
      {"created", {201, R"({"token":"T1","pin":"123456","extra":1})"}, "T1", "123456", ""},
      {"200 is not created", {200, R"({"token":"T1","pin":"123456"})"}, "", "", "could not register"},
      {"numeric pin", {201, R"({"token":"T2","pin":123456})"}, "T2", "", "invalid pin in response"},
      {"no pin", {201, R"({"token":"T3"})"}, "T3", "", "invalid pin in response"},
      {"numeric token", {201, R"({"token":5,"pin":"1"})"}, "", "", "invalid token in response"},
      {"not JSON", {201, "<html>"}, "", "", "invalid JSON in response"},
  };
  auto a = api();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference and the handler is replaced before each call, so each case sees
    // only its own reply.
    backend.setHandler([&](const SeenRequest&) { return c.reply; });
    auto got = a.RegTrhoghAPI("Linux desktop", "abc123", false);
    EXPECT_EQ(got.value.token, c.token);
    EXPECT_EQ(got.value.pin, c.pin);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.err->message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err->message(), c.err);
    }
  }
  // front() is the first case's request; every case sends the same body. The body keys come out
  // alphabetically and no authorization header is sent.
  auto seen = backend.requests().front();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "//api/register_new_device/");
  EXPECT_EQ(seen.body, R"({"hash_check":"abc123","regdev":"Linux desktop"})");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
}

// In the query, spaces become '+', while '&', '/' and non-ASCII bytes are percent-escaped, the
// last as their UTF-8 bytes. Enabled defaults to false.
TEST_F(ApiFixture, SearchEncodesTheQueryAndDecodesCollections) {
  backend.setHandler([](const SeenRequest&) {
    return Reply{
        200, R"({"results":[{"name":"News","domains":["a.test","b.test"]},{"name":"Empty","domains":[]}]})"};
  });
  auto got = api().SearchDomainCollection("t", false, "news & media/ä");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "News");
  EXPECT_EQ((*got)[0].Domains, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_FALSE((*got)[0].Enabled);
  EXPECT_EQ(backend.requests().back().target, "//api/domaincollection/?search=news+%26+media%2F%C3%A4");

  // "results" as an object instead of an array fails the whole decode.
  backend.setHandler([](const SeenRequest&) { return Reply{200, R"({"results":{"name":"x"}})"}; });
  auto bad = api().SearchDomainCollection("t", false, "x");
  EXPECT_FALSE(bad.has_value());
}

// A type error in customer.id fails the call, but sibling fields keep their decoded values and id
// stays 0.
TEST_F(ApiFixture, DeviceInfoKeepsWhatDecodedNextToATypeError) {
  backend.setHandler([](const SeenRequest&) {
    return Reply{200, R"({"customer":{"id":"seven","first_name":"Bo"},"pin":"11"})"};
  });
  auto got = api().GetDeviceInfo("t", false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.value.customer.first_name, "Bo");
  EXPECT_EQ(got.value.pin, "11");
  EXPECT_EQ(got.value.customer.id, 0.0f);
}

// The first backend host is a closed port and the second answers /hcheck/, so the second is
// selected. Discovery TXT points at port 1 on loopback. The mesh DNS list holds a dead server
// first; since the mesh client asks from the end, meshDns answers, and version 4 shows the answer
// came from front.
TEST(NewVelmoraAPI, SelectsTheBackendAndAsksTheMeshServersInReverse) {
  TestPki pki;
  HttpsBackend backend{"127.0.0.1", pki, {"127.0.0.1"}, [](const SeenRequest& r) {
                         return r.target == "/hcheck/" ? Reply{200, "ok"} : Reply{200, R"({"version":3})"};
                       }};
  HttpsBackend front{"::1", pki, {"mesh.test"}, [](const SeenRequest&) {
                       return Reply{200, R"({"version":4})"};
                     }};
  testing::DnsTestServer meshDns{"::1", [](const testing::DnsQueryLog& q) {
                                   testing::DnsReply r;
                                   if (q.name == "mesh.test.") r.answers = {"mesh.test. 60 IN AAAA ::1"};
                                   return r;
                                 }};
  testing::DnsTestServer publicDns{
      "127.0.0.1", [](const testing::DnsQueryLog&) {
        return testing::DnsReply{0, {"discovery.test. 60 IN TXT \"127.0.0.1:1\""}};
      }};
  // A port on ::1 that nothing listens on.
  std::string deadMesh = sformat("[::1]:%d", apitest::closedPort("::1"));
  const auto backendCfg = apitest::testBackend([&](deploy::DeploymentConfig& c) {
    c.ExtraRootCAFile = pki.caFile();
    c.BackendHosts = {sformat("127.0.0.1:%d", apitest::closedPort()),
                      sformat("127.0.0.1:%d", backend.port())};
    c.PublicResolvers = {publicDns.address()};
    c.MeshBackendHost = sformat("mesh.test:%d", front.port());
    // Resolvers' order: the dead one first; the mesh client starts from the end.
    c.MeshDnsServers = {deadMesh, meshDns.address()};
  });
  settings::VelmoraSettings settings;
  auto api = NewVelmoraAPI(backendCfg, settings);
  EXPECT_EQ(api->dotHandler.backend, sformat("https://127.0.0.1:%d", backend.port()));
  EXPECT_EQ(api->yggHandler.backend, sformat("https://mesh.test:%d", front.port()));
  auto got = api->GetUpdates("t", true);
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_FLOAT_EQ(got.value.version, 4.0f);
  // A query reaching meshDns confirms the last server in the list was asked.
  EXPECT_FALSE(meshDns.queries().empty());
}

}  // namespace
}  // namespace velmora::api
