/*
 * Tests the domain collection model, the proxy server's display name and JSON form, and the domain
 * count map. Settings keys lose one leading prefix, pasted text is split on newlines only, JSON
 * decoding refuses wrongly typed fields, and counts rise only for domains already set.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/domain_collection.h"
#include "model/domain_map.h"
#include "model/proxy_server.h"

using namespace velmora::model;
using Strings = std::vector<std::string>;

// Only one leading prefix is removed, so a doubled prefix leaves the second copy in the name, and
// a key without the prefix is kept whole as the name; empty domain strings are dropped.
TEST(DomainCollection, FromSettingsStripsTheKeyPrefixOnceAndDropsEmptyDomains) {
  auto c = NewDomainCollectionFromSettings("Domain-collection_Work", {"a.example", "", "b.example"}, true);
  EXPECT_EQ(c.Name, "Work");
  EXPECT_EQ(c.Domains, (Strings{"a.example", "b.example"}));
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.SettingsName(), "Domain-collection_Work");
  EXPECT_EQ(NewDomainCollectionFromSettings("Domain-collection_Domain-collection_X", {}, false).Name,
            "Domain-collection_X");
  EXPECT_EQ(NewDomainCollectionFromSettings("Plain", {}, false).Name, "Plain");
}

TEST(DomainCollection, DomainsFromTextKeepLinesAsTheyAre) {
  DomainCollection c{"n", {"old"}, false};
  // Splitting is on "\n" alone, so each "\r" stays on its line and the blank line of a "\r\n\r\n"
  // gap survives as a lone "\r".
  c.AddDomainsFromStrig("a.example\r\nb.example\r\n\r\nc.example");
  EXPECT_EQ(c.Domains, (Strings{"a.example\r", "b.example\r", "\r", "c.example"}));
  // Each call replaces the earlier list; truly empty lines vanish, inner spaces are kept and a
  // trailing newline adds nothing.
  c.AddDomainsFromStrig("x\n\n y \n");
  EXPECT_EQ(c.Domains, (Strings{"x", " y "}));
  EXPECT_EQ(c.DomainsString(), "x\n y ");
  c.AddDomainsFromStrig("");
  EXPECT_TRUE(c.Domains.empty());
  EXPECT_EQ(c.DomainsString(), "");
}

// Valid needs both a name and at least one domain; a disabled collection can still be valid.
TEST(DomainCollection, Valdi) {
  EXPECT_FALSE((DomainCollection{"News", {}, true}).Valdi());
  EXPECT_FALSE((DomainCollection{"", {"a"}, true}).Valdi());
  EXPECT_TRUE((DomainCollection{"News", {"a"}, false}).Valdi());
}

TEST(DomainCollection, JSONForm) {
  // Empty domains are written as null and Enabled is never written; decoding ignores extra keys
  // such as id and leaves Enabled false.
  EXPECT_EQ(toJSON(DomainCollection{"N", {}, true}).dump(), R"({"name":"N","domains":null})");
  auto c = decodeDomainCollection(nlohmann::json::parse(R"({"name":"News","domains":["a","b"],"id":7})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "News");
  EXPECT_EQ(c->Domains, (Strings{"a", "b"}));
  EXPECT_FALSE(c->Enabled);
  EXPECT_FALSE(decodeDomainCollection(nlohmann::json::parse(R"({"name":1})")));
  EXPECT_FALSE(decodeDomainCollection(nlohmann::json::parse(R"({"domains":"a"})")));
}

TEST(ProxyServer, NamePretty) {
  ProxyServer s;
  s.Flag = "🇩🇪";
  s.Name = "Berlin";
  // The name ends in a space even when no marker follows it.
  EXPECT_EQ(s.NamePretty(), "🇩🇪 Berlin ");
  s.VlessEnabled = true;
  EXPECT_EQ(s.NamePretty(), "🇩🇪 Berlin \u2B50\uFE0F vless");
  s.Connected = true;
  EXPECT_EQ(s.NamePretty(), "🇩🇪 Berlin \u2B50\uFE0F vless ✅");
}

TEST(ProxyServer, JSONRoundTrip) {
  ProxyServer s{"Berlin", "de", {}, true};
  auto cfg = std::make_shared<velmora::model::EngineConfig>();
  cfg->Log.Loglevel = "none";
  s.Configs.push_back({kProxyConfigTypeVless, kProxyConfigClient, cfg});
  auto j = toJSON(s);
  EXPECT_EQ(j["configs"][0]["type"], "vless (reality)");
  auto back = decodeProxyServer(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(toJSON(*back), j);
  EXPECT_TRUE(toJSON(ProxyServer{})["configs"].is_null());
}

TEST(SafeDomainMap, GetSetIncrement) {
  SafeDomainMap m;
  EXPECT_FALSE(m.Get("a.example"));
  // Incrementing an absent domain returns false and adds no entry, which is why Size is 1 after
  // one Set.
  EXPECT_FALSE(m.Increment("a.example"));
  m.Set("a.example", {"a.example", 1, {}});
  EXPECT_TRUE(m.Increment("a.example"));
  EXPECT_EQ(m.Get("a.example")->Count, 2);
  EXPECT_EQ(m.Size(), 1u);
}
