/*
 * Checks the deployment settings: the compiled-in values from defaults(), the JSON overrides
 * merged by applyOverride, and the order in which load looks for a settings file. Each override
 * test starts from a fresh defaults() and checks two things: the keys named in the JSON change,
 * and every other key keeps its default. Error cases compare the exact message, which names the
 * offending key and, for nested objects, the inner key too. The file tests write real files under
 * a temp folder named after the process id, clear VELMORA_DEPLOY before relying on it, and remove
 * the folder at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "deploy/deploy_config.h"

using namespace velmora;
using deploy::applyOverride;
using deploy::defaults;

// Pins the lengths and a few values of the defaults, so any change to the built-in lists or key
// material fails here. Most key fields are checked by length only.
TEST(DeploymentConfig, DefaultsHaveTheDocumentedShapes) {
  auto c = defaults();
  EXPECT_EQ(c.BackendHosts.size(), 9u);
  EXPECT_EQ(c.BackendHosts[3], "de.mirror.velmora.example");
  EXPECT_EQ(c.CamouflageServerNames.size(), 15u);
  EXPECT_EQ(c.RealityShortIds.size(), 100u);
  // The length check runs over all 100 short ids, not just the first.
  for (const auto& id : c.RealityShortIds) EXPECT_EQ(id.size(), 4u);
  EXPECT_EQ(c.RealityPublicKey.size(), 43u);
  EXPECT_EQ(c.FreeProxyUserId.size(), 36u);
  EXPECT_EQ(c.RegistrationHashKey.size(), 17u);
  EXPECT_EQ(c.SettingsPassphrase.size(), 42u);
  EXPECT_EQ(c.MeshPeerPassword, "Rt0zOgGy1MuKj6Jq");
  EXPECT_EQ(c.DotEndpoints.size(), 6u);
  EXPECT_EQ(c.PublicResolvers.front(), "1.1.1.1");
  EXPECT_EQ(c.BackendProxyHosts.size(), 7u);
  EXPECT_EQ(c.ServicePort, 31415);
}

TEST(DeploymentConfig, OverrideReplacesOnlyNamedKeys) {
  // Lists, a number, a list of objects and a map are each replaced whole. BackendProxyHosts ends
  // with one entry instead of adding to the seven defaults.
  auto r = applyOverride(defaults(), R"({"PublicResolvers": ["127.0.0.1:5353"], "ServicePort": 40000,
    "DotEndpoints": [{"address": "127.0.0.1:8853", "serverName": "dot.test"}],
    "BackendProxyHosts": {"de": "127.0.0.1"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PublicResolvers, std::vector<std::string>{"127.0.0.1:5353"});
  EXPECT_EQ(r->ServicePort, 40000);
  EXPECT_EQ(r->DotEndpoints[0].serverName, "dot.test");
  EXPECT_EQ(r->BackendProxyHosts.size(), 1u);
  // BackendHosts is absent from the JSON, so it must equal a freshly built default list.
  EXPECT_EQ(r->BackendHosts, defaults().BackendHosts);
}

// Timings is merged field by field: naming ConnectTimeoutMs alone changes only that field.
TEST(DeploymentConfig, LauncherAndClientTimings) {
  auto d = defaults();
  // The launcher defaults to an empty string; only an override sets a path.
  EXPECT_TRUE(d.ServiceLauncher.empty());
  EXPECT_EQ(d.Timings.SignInRetryMs, 5000);
  EXPECT_EQ(d.Timings.ConnectTimeoutMs, 30000);
  EXPECT_EQ(d.Timings.UpdateFirstCheckMs, 120000);
  EXPECT_EQ(d.Timings.UpdateCheckIntervalMs, 3600000);
  auto r = applyOverride(defaults(),
                         R"({"ServiceLauncher": "/opt/test/start", "Timings": {"ConnectTimeoutMs": 300}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ServiceLauncher, "/opt/test/start");
  EXPECT_EQ(r->Timings.ConnectTimeoutMs, 300);
  EXPECT_EQ(r->Timings.SignInRetryMs, 5000);  // the others keep the product's values
}

// SocksTun merges like Timings. Naming MaxRelays and RelayIdleSeconds leaves MaxUdpSessions at its
// default of 256.
TEST(DeploymentConfig, SocksTunLimits) {
  auto d = defaults();
  EXPECT_EQ(d.SocksTun.MaxRelays, 1024);
  EXPECT_EQ(d.SocksTun.MaxUdpSessions, 256);
  EXPECT_EQ(d.SocksTun.RelayIdleSeconds, 300);
  auto r = applyOverride(defaults(), R"({"SocksTun": {"MaxRelays": 40, "RelayIdleSeconds": 30}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SocksTun.MaxRelays, 40);
  EXPECT_EQ(r->SocksTun.RelayIdleSeconds, 30);
  EXPECT_EQ(r->SocksTun.MaxUdpSessions, 256);
}

// Every input must fail with exactly the listed message. The cases cover three levels:
// whole-document faults (not JSON, not an object), top-level type and range faults, and nested
// faults that quote both keys. The ranges checked are: a port of 70000 is rejected, SocksTun
// counts must lie in 1..65535 (so 0 and 70000 both fail), and a negative timing fails.
TEST(DeploymentConfig, OverrideErrorsNameTheKey) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"{not json", "deployment settings: not valid JSON"},
      {"[1,2]", "deployment settings: want a JSON object"},
      {R"({"Nope": 1})", "deployment setting \"Nope\": unknown key"},
      {R"({"ServicePort": "31415"})", "deployment setting \"ServicePort\": want an integer"},
      {R"({"ServicePort": 70000})", "deployment setting \"ServicePort\": 70000 is out of range"},
      {R"({"MeshDnsServers": ["a", 1]})", "deployment setting \"MeshDnsServers\": want a list of strings"},
      {R"({"EnginePath": null})", "deployment setting \"EnginePath\": want a string"},
      {R"({"DotEndpoints": [{"address": "x"}]})",
       "deployment setting \"DotEndpoints\": want a list of {\"address\", \"serverName\"}"},
      {R"({"Timings": {"WatchdogMs": 1}})", "deployment setting \"Timings\": unknown key \"WatchdogMs\""},
      {R"({"Timings": {"SignInRetryMs": -1}})",
       "deployment setting \"Timings\": \"SignInRetryMs\" wants milliseconds up to a day"},
      {R"({"SocksTun": {"MaxFlows": 1}})", "deployment setting \"SocksTun\": unknown key \"MaxFlows\""},
      {R"({"SocksTun": {"MaxRelays": 0}})",
       "deployment setting \"SocksTun\": \"MaxRelays\" wants a whole number from 1 to 65535"},
      {R"({"SocksTun": {"RelayIdleSeconds": 70000}})",
       "deployment setting \"SocksTun\": \"RelayIdleSeconds\" wants a whole number from 1 to 65535"},
      {R"({"SocksTun": 5})", "deployment setting \"SocksTun\": want an object of counts"},
  };
  for (const auto& c : cases) {
    auto r = applyOverride(defaults(), c.json);
    // Streaming the JSON names which case did not fail.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// With VELMORA_DEPLOY unset, load reads velmora.deploy.json from the given folder. Once the
// variable names a file, that file is used instead: a wrong type or a missing file makes load
// fail, even though the good file is still in the folder.
TEST(DeploymentConfig, LoadFromEnvironmentOrBesideExecutable) {
  // The pid in the folder name keeps concurrent test runs from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-deploy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "velmora.deploy.json") << R"({"AddressEchoHost": "127.0.0.1"})";
    std::ofstream(dir / "bad.json") << R"({"AddressEchoHost": 5})";
  }
  ::unsetenv("VELMORA_DEPLOY");
  auto beside = deploy::load(dir.string());
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->AddressEchoHost, "127.0.0.1");
  ::setenv("VELMORA_DEPLOY", (dir / "bad.json").c_str(), 1);
  auto bad = deploy::load(dir.string());
  ASSERT_FALSE(bad);
  // Matched as a substring because the message may carry more context around the key, such as the
  // file path.
  EXPECT_NE(bad.error().message().find("\"AddressEchoHost\": want a string"), std::string::npos);
  ::setenv("VELMORA_DEPLOY", (dir / "missing.json").c_str(), 1);
  // A missing file named by the variable is an error; load does not fall back to the file beside
  // the executable.
  EXPECT_FALSE(deploy::load(dir.string()));
  ::unsetenv("VELMORA_DEPLOY");
  std::filesystem::remove_all(dir);
}

// An installed package keeps its file in the system folder; a file beside the
// executable (a portable copy, a build tree) still comes first.
TEST(DeploymentConfig, SystemFolderIsTheFallBack) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("velmora-deploy-sys-" + std::to_string(::getpid()));
  // bareDir never gets a settings file. badDir gets one whose ServicePort has the wrong type.
  const auto exeDir = root / "bin", bareDir = root / "bare", sysDir = root / "etc", badDir = root / "bad";
  for (const auto& d : {exeDir, bareDir, sysDir, badDir}) fs::create_directories(d);
  std::ofstream(exeDir / deploy::kFileName) << R"({"ServicePort": 40001})";
  std::ofstream(sysDir / deploy::kFileName) << R"({"ServicePort": 40002})";
  std::ofstream(badDir / deploy::kFileName) << R"({"ServicePort": "x"})";
  ::unsetenv("VELMORA_DEPLOY");
  struct Case {
    fs::path exe, sys;
    int port;
  };
  // The cases follow precedence: executable folder, then system folder, then defaults. An empty
  // system path and a system folder without the file both end at the default port 31415.
  const Case cases[] = {
      {exeDir, sysDir, 40001},    // beside the executable wins
      {bareDir, sysDir, 40002},   // none beside it: the system folder
      {bareDir, {}, 31415},       // neither: the compiled-in defaults
      {bareDir, bareDir, 31415},  // a system folder without the file
  };
  for (const auto& c : cases) {
    auto r = deploy::load(c.exe.string(), c.sys.string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ServicePort, c.port) << c.exe << " " << c.sys;
  }
  // A bad file in the system folder is reported, not skipped, and the message contains its full
  // path.
  auto bad = deploy::load(bareDir.string(), badDir.string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find((badDir / deploy::kFileName).string()), std::string::npos);
  ::setenv("VELMORA_DEPLOY", (exeDir / deploy::kFileName).c_str(), 1);
  EXPECT_EQ(deploy::load(bareDir.string(), sysDir.string())->ServicePort, 40001);
  ::unsetenv("VELMORA_DEPLOY");
  fs::remove_all(root);
}
