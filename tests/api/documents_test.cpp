// Decoding of the backend's documents: the server list (also read back from
// the settings at every start) and collection search results. Every input
// here is the backend's to choose.
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"

namespace velmora::api {
namespace {

std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

// {"a":{"a":…1…}} with `levels` objects.
std::string deepObject(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  return out + "1" + std::string(levels, '}');
}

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
      {"no servers key", R"({"subscription_id":5})", 0, 5, true},
      {"integral floating subscription", R"({"subscription_id":2147483647.0})", 0, 2147483647, true},
      {"negative subscription", R"({"subscription_id":-2147483648})", 0, -2147483648, true},
      {"fractional subscription", R"({"servers":[],"subscription_id":1.5})", 0, 0, false},
      {"not JSON", "servers", 0, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseVPNJSONNew(c.doc);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->first.size(), c.servers);
    EXPECT_EQ(r->second, c.subscription);
  }
  auto two = ParseVPNJSONNew(cases[0].doc);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->first[0]->Name, "A");
  ASSERT_TRUE(two->first[0]->State && two->first[1]->State);
  EXPECT_NE(two->first[0]->State, two->first[1]->State);
}

// A subscription number that does not fit an int is refused, never wrapped
// or cast with undefined behaviour.
TEST(ParseVPNJSONNew, SubscriptionOutOfRangeIsAnError) {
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
  EXPECT_EQ(ok->first[0]->Vless->Inbounds->at(0).Settings->dump(), nested(122, '[', ']'));
}

TEST(DecodeDomainCollectionSearch, ResultsAndErrors) {
  auto got = DecodeDomainCollectionSearch(
      R"({"results":[{"name":"News","domains":["a.test","b.test"],"id":3},null],"count":2})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "News");
  EXPECT_EQ((*got)[0].Domains, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_FALSE((*got)[0].Enabled);
  EXPECT_TRUE((*got)[1].Name.empty());

  for (const std::string& body : {std::string(R"({"results":{"name":"x"}})"), std::string("[1"),
                                  R"({"results":[{"name":)" + nested(200000, '[', ']') + "}]}"}) {
    EXPECT_FALSE(DecodeDomainCollectionSearch(body));
  }
  auto deep = DecodeDomainCollectionSearch(R"({"results":[)" + deepObject(200000) + "]}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 128 levels");
}

}  // namespace
}  // namespace velmora::api
