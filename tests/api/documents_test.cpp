// Decoding of the backend's documents: the server list (also read back from
// the settings at every start) and collection search results. Every input
// here is the backend's to choose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;

// levels openers then levels closers, e.g. nested(2, '[', ']') gives "[[]]".
std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

// {"a":{"a":…1…}} with `levels` objects.
std::string deepObject(std::size_t levels) {
  // deepObject(2) gives {"a":{"a":1}}.
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  return out + "1" + std::string(levels, '}');
}

// A null server decodes as an empty record, and a missing subscription_id is 0. The id must be
// integral and fit an int: 2147483647.0 passes as an integral float, while 1.5 fails. A missing,
// null or non-array "servers" fails.
TEST(ParseVPNJSONNew, Documents) {
  struct Case {
    const char* name;
    std::string doc;
    std::size_t servers;
    int subscription;
    bool ok;
  } cases[] = {
      {"two servers", R"({"servers":[{"name":"A","endpoint":"a.test:1"},{"name":"B"}],"subscription_id":77})",
       2, 77, true},
      {"null server is an empty record", R"({"servers":[null]})", 1, 0, true},
      {"servers not an array", R"({"servers":{"name":"A"},"subscription_id":77})", 0, 0, false},
      {"no servers key", R"({"subscription_id":5})", 0, 0, false},
      {"null servers", R"({"servers":null,"subscription_id":5})", 0, 0, false},
      {"null document", "null", 0, 0, false},
      {"no subscription", R"({"servers":[]})", 0, 0, true},
      {"integral floating subscription", R"({"servers":[],"subscription_id":2147483647.0})", 0, 2147483647,
       true},
      {"negative subscription", R"({"servers":[],"subscription_id":-2147483648})", 0, -2147483648, true},
      {"fractional subscription", R"({"servers":[],"subscription_id":1.5})", 0, 0, false},
      {"not JSON", "servers", 0, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseVPNJSONNew(c.doc);
    ASSERT_EQ(r.has_value(), c.ok);
    // Counts are checked only for documents that parsed.
    if (!r) continue;
    EXPECT_EQ(r->first.size(), c.servers);
    EXPECT_EQ(r->second, c.subscription);
  }
  auto two = ParseVPNJSONNew(cases[0].doc);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->first[0]->Name, "A");
  // Each server gets its own record, not a shared one.
  EXPECT_NE(two->first[0], two->first[1]);
}

// A subscription number that does not fit an int is refused, never wrapped
// or cast with undefined behaviour.
TEST(ParseVPNJSONNew, SubscriptionOutOfRangeIsAnError) {
  // Values above or below the int range, in float, integer and unsigned-64 forms, one past INT_MIN
  // among them, must all fail with "out of range".
  for (const char* id :
       {"1e300", "-1e300", "3000000000.0", "3000000000", "-2147483649", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    auto r = ParseVPNJSONNew(std::string(R"({"servers":[],"subscription_id":)") + id + "}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << r.error().message();
  }
}

// 200,000 brackets used to overflow the stack while copying the record; at
// start-up the stored list made that a crash on every launch.
TEST(ParseVPNJSONNew, DeepNestingIsRefusedWithAClearError) {
  // The deep nesting sits under vless directly, under a raw settings value inside inbounds, and
  // under a plain string key; each must fail with the same depth message.
  const std::string docs[] = {
      R"({"servers":[{"vless":)" + nested(200000, '[', ']') + "}]}",
      R"({"servers":[{"vless":{"inbounds":[{"settings":)" + nested(200000, '[', ']') + "}]}}]}",
      R"({"servers":[{"name":)" + nested(129, '[', ']') + "}]}",
  };
  for (const auto& doc : docs) {
    auto r = ParseVPNJSONNew(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "JSON nested deeper than 128 levels");
  }
  // Just inside the bound a raw engine value is kept as it came.
  auto ok =
      ParseVPNJSONNew(R"({"servers":[{"vless":{"inbounds":[{"settings":)" + nested(122, '[', ']') + "}]}}]}");
  ASSERT_TRUE(ok) << ok.error().message();
  // dump() reproduces the raw value exactly.
  EXPECT_EQ(ok->first[0]->Vless->Inbounds->at(0).Settings->dump(), nested(122, '[', ']'));
}

// The records of a server-list document.
Result<model::ServerList> serverList(const std::string& doc) {
  auto r = ParseVPNJSONNew(doc);
  if (!r) return fail(r.error());
  return std::move(r->first);
}

// "load" is ignored. A null or absent vless leaves the pointer null, and a null dns1 becomes "".
TEST(VpnserverJson, DecodesKnownKeysAndIgnoresTheRest) {
  auto list = serverList(R"({"subscription_id": 7, "servers": [
    {"endpoint": "nl.example.test:51820", "flag": "🇳🇱", "name": "Amsterdam 1", "dns1": "10.8.0.1",
     "dns2": "1.1.1.1", "ipv4": "10.8.0.5/32", "ipv6": "fd00::5/128",
     "client_config": "[Interface]\nPrivateKey = x\n", "ipc_commands": "private_key=ab\n",
     "awg": true, "vless": {"inbounds": [{"port": "1080"}]}, "load": 0.5},
    {"name": "Bare", "vless": null},
    {"name": "No vless", "dns1": null}
  ]})");
  ASSERT_TRUE(list.has_value()) << list.error().str();
  ASSERT_EQ(list->size(), 3u);
  const auto& a = *(*list)[0];
  EXPECT_EQ(a.Endpoint, "nl.example.test:51820");
  EXPECT_EQ(a.Flag, "🇳🇱");
  EXPECT_EQ(a.Name, "Amsterdam 1");
  EXPECT_EQ(a.DNS1, "10.8.0.1");
  EXPECT_EQ(a.DNS2, "1.1.1.1");
  EXPECT_EQ(a.IPv4, "10.8.0.5/32");
  EXPECT_EQ(a.IPv6, "fd00::5/128");
  EXPECT_EQ(a.ClientConfig, "[Interface]\nPrivateKey = x\n");
  EXPECT_EQ(a.IPCCommands, "private_key=ab\n");
  EXPECT_TRUE(a.AWG);
  ASSERT_TRUE(a.Vless);
  ASSERT_TRUE(a.Vless->Inbounds);
  EXPECT_EQ((*a.Vless->Inbounds)[0].Port, "1080");

  const auto& bare = *(*list)[1];
  EXPECT_EQ(bare.Endpoint, "");
  EXPECT_FALSE(bare.AWG);
  EXPECT_FALSE(bare.Vless);
  EXPECT_FALSE((*list)[2]->Vless);
  EXPECT_EQ((*list)[2]->DNS1, "");
}

TEST(VpnserverJson, WrongTypesAreErrorsNamingTheKey) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // A wrong type nested in vless, such as a numeric port, is reported under the "vless" key. A
  // top-level array gives "expected an object", and a truncated document gives "invalid JSON".
  const Case cases[] = {
      {R"({"servers": [{"name": 5}]})", "\"name\""},
      {R"({"servers": [{"awg": "yes"}]})", "\"awg\""},
      {R"({"servers": [{"vless": "cfg"}]})", "\"vless\""},
      {R"({"servers": [{"vless": [1]}]})", "\"vless\""},
      {R"({"servers": [{"vless": {"inbounds": [{"port": 1080}]}}]})", "\"vless\""},
      {R"({"servers": [42]})", "expected an object"},
      {R"({"servers": {"name": "x"}})", "not an array"},
      {R"({"servers": null})", "not an array"},
      {R"([])", "expected an object"},
      {R"({"servers": [)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = serverList(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().str(), HasSubstr(c.want));
  }
}

// Raw engine values keep the key order they came with.
TEST(VpnserverJson, RawEngineValuesKeepTheirKeyOrder) {
  // Ordered JSON keeps "security" before "network"; plain nlohmann::json would sort them the other
  // way.
  auto list = serverList(
      R"({"servers":[{"vless":{"outbounds":[{"streamSettings":{"security":"reality","network":"raw"}}]}}]})");
  ASSERT_TRUE(list) << list.error().str();
  EXPECT_EQ(list->at(0)->Vless->Outbounds->at(0).StreamSettings->dump(),
            R"({"security":"reality","network":"raw"})");
}

// A null entry in results decodes as an empty collection; "id" and "count" are ignored.
TEST(DecodeDomainCollectionSearch, ResultsAndErrors) {
  auto got = DecodeDomainCollectionSearch(
      R"({"results":[{"name":"News","domains":["a.test","b.test"],"id":3},null],"count":2})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "News");
  EXPECT_EQ((*got)[0].Domains, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_FALSE((*got)[0].Enabled);
  EXPECT_TRUE((*got)[1].Name.empty());

  // These fail: results as an object, truncated JSON, and a 200,000-bracket array under a name.
  for (const std::string& body : {std::string(R"({"results":{"name":"x"}})"), std::string("[1"),
                                  R"({"results":[{"name":)" + nested(200000, '[', ']') + "}]}"}) {
    EXPECT_FALSE(DecodeDomainCollectionSearch(body));
  }
  // Deep objects, not just arrays, must hit the same 128-level limit and message.
  auto deep = DecodeDomainCollectionSearch(R"({"results":[)" + deepObject(200000) + "]}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 128 levels");
}

}  // namespace
}  // namespace velmora::api
