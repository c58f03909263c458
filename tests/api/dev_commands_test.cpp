// velmora-dev backend-select and api, run as processes against loopback
// peers named in a deployment file.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/fixtures.h"
#include "base/format.h"
#include "client/reg_device.h"
#include "dnsutils/dns_test_server.h"

namespace velmora::api {
namespace {

using apitest::HttpsBackend;
using apitest::Reply;
using apitest::SeenRequest;

// status stays -1 when popen fails or the child does not exit normally.
struct Run {
  int status = -1;
  std::string out, err;
};

// The tool runs through the shell with the deployment file named in its environment variable.
// Stderr goes to a file in dir, because popen reads only stdout, and each run overwrites that
// file. args is inserted unquoted, so callers quote shell words themselves.
Run runDev(const std::string& deployFile, const std::string& args, const std::string& dir) {
  std::string errFile = dir + "/stderr.txt";
  std::string cmd =
      sformat("VELMORA_DEPLOY='%s' '%s' %s 2>'%s'", deployFile, VELMORA_DEV_PATH, args, errFile);
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Both servers claim backend.test and are resolved through the DoT server. sick answers 502 to
// everything, including /hcheck/, so backend-select must print good's URL.
TEST(DevCommands, BackendSelectAndApiCalls) {
  apitest::TestPki pki;
  HttpsBackend sick{"127.0.0.1", pki, {"backend.test"}, [](const SeenRequest&) { return Reply{502}; }};
  HttpsBackend good{"127.0.0.1", pki, {"backend.test"}, [](const SeenRequest& r) {
                      if (r.target == "/hcheck/") return Reply{200, "ok"};
                      if (r.headers.count("authorization") && r.headers.at("authorization") == "Token bad") {
                        return Reply{401, "{}"};
                      }
                      if (r.target.rfind("//api/domaincollection/", 0) == 0) {
                        return Reply{200, R"({"results":[{"name":"N","domains":["x.test"]}]})"};
                      }
                      return Reply{200, R"({"version":2.9,"url":"https://dl.test/"})"};
                    }};
  apitest::DotServer dot{pki, "dot.test", {{"backend.test.", {"backend.test. 60 IN A 127.0.0.1"}}}};
  testing::DnsTestServer publicDns{
      "127.0.0.1", [](const testing::DnsQueryLog&) {
        return testing::DnsReply{0, {"discovery.test. 60 IN TXT \"127.0.0.1:1\""}};
      }};
  // Keys mirror the DeploymentConfig fields. The mesh DNS server is a closed IPv6 port, so --ygg
  // calls still end at good through the DoT route.
  nlohmann::json deploy = {
      {"BackendHosts", {sformat("backend.test:%d", sick.port()), sformat("backend.test:%d", good.port())}},
      {"BackendDiscoveryDomain", "discovery.test"},
      {"PublicResolvers", {publicDns.address()}},
      {"DotEndpoints", {{{"address", dot.address()}, {"serverName", "dot.test"}}}},
      {"MeshDnsServers", {sformat("[::1]:%d", apitest::closedPort("::1"))}},
      {"MeshBackendHost", "mesh.test"},
      {"ExtraRootCAFile", pki.caFile()},
  };
  std::string file = pki.dir() + "/deploy.json";
  std::ofstream(file) << deploy.dump();

  auto sel = runDev(file, "backend-select", pki.dir());
  EXPECT_EQ(sel.status, 0) << sel.err;
  EXPECT_EQ(sel.out, sformat("https://backend.test:%d\n", good.port()));

  auto upd = runDev(file, "api updates --token t1", pki.dir());
  ASSERT_EQ(upd.status, 0) << upd.err;
  auto j = nlohmann::json::parse(upd.out);
  EXPECT_EQ(j["url"], "https://dl.test/");

  // 'a b' reaches the tool as one argument and is sent encoded as a+b.
  auto search = runDev(file, "api search 'a b' --token t1 --ygg", pki.dir());
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(nlohmann::json::parse(search.out)["results"][0]["name"], "N");
  EXPECT_EQ(good.requests().back().target, "//api/domaincollection/?search=a+b");

  // good answers 401 to "Token bad": the exit code is 1, stdout stays empty and the message goes
  // to stderr.
  auto refused = runDev(file, "api device-info --token bad", pki.dir());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty());
  EXPECT_NE(refused.err.find("invalid device token"), std::string::npos) << refused.err;

  // v5 is not an accepted ru-cidr choice, so the tool exits with 1.
  auto usage = runDev(file, "api ru-cidr v5", pki.dir());
  EXPECT_EQ(usage.status, 1);

  // Registration: the hash is made from the description with the
  // deployment's key, as the client makes it.
  good.setHandler([](const SeenRequest& r) {
    if (r.target == "/hcheck/") return Reply{200, "ok"};
    return Reply{201, R"({"token":"t2","pin":"123456"})"};
  });
  auto reg = runDev(file, "api register --regdev 'linux:id:host:2.802'", pki.dir());
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_EQ(nlohmann::json::parse(reg.out)["pin"], "123456");
  auto body = nlohmann::json::parse(good.requests().back().body);
  EXPECT_EQ(body["regdev"], "linux:id:host:2.802");
  // RegistrationHashKey comes from the defaults, because the deployment file does not set it.
  EXPECT_EQ(body["hash_check"],
            client::generateHash("linux:id:host:2.802", deploy::defaults().RegistrationHashKey));
}

}  // namespace
}  // namespace velmora::api
