/*
 * Drives VelmoraSettings over a fake platform, an in-memory preference store and the test
 * passphrase. make builds a fresh record over the same folder and store, so a later make sees what
 * an earlier one saved. storedDocument decrypts the file on disk to check what was written. The
 * tests cover the one-time migration from the preference store, the round trip through the sealed
 * file, correction of values on load, protocol stepping, domain collections, and saving from
 * several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "settings/settings_file.h"
#include "settings/velmora_settings.h"
#include "settings_test_util.h"

using namespace velmora;
using namespace velmora::settings;
using velmora::testing::kTestPassphrase;
using velmora::testing::TempConfigDir;
using model::DomainCollection;
using preferences::PreferenceStore;
using Strings = std::vector<std::string>;

namespace {

// Captures the plain log for one test.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  // Routes the plain log here. The mutex guards lines because log calls may come from other
  // threads while contains reads them.
  LogCapture() {
    stdlog::setSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // Resets the sink so log lines from later tests never reach this destroyed object.
  ~LogCapture() { stdlog::setSink(nullptr); }
  bool contains(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class SettingsTest : public ::testing::Test {
protected:
  TempConfigDir dir;
  // Shared by every make call in a test, so records built one after another migrate from, and
  // write to, the same store.
  std::shared_ptr<PreferenceStore> prefs = PreferenceStore::inMemory();

  std::unique_ptr<VelmoraSettings> make() {
    auto s = std::make_unique<VelmoraSettings>();
    s->System = velmora::testing::fakeSystem(dir.path.string());
    s->Preferences = prefs;
    s->StoragePassphrase = kTestPassphrase;
    return s;
  }

  nlohmann::json storedDocument() {
    // Fails the test when the file cannot be opened and returns a null document, so later lookups
    // compare against null instead.
    auto text = decryptFromFile(dir.settingsFile(), kTestPassphrase);
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  // Writes bytes straight over the sealed file, bypassing encryption, so damaged or foreign
  // contents can be planted.
  void writeFileRaw(const std::string& data) { std::ofstream(dir.settingsFile(), std::ios::binary) << data; }

  std::string readFileRaw() {
    std::ifstream in(dir.settingsFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

std::vector<std::string> names(const VelmoraSettings& s) {
  Strings out;
  for (const auto& c : s.DomainCollections) out.push_back(c->Name);
  return out;
}

}  // namespace

TEST_F(SettingsTest, FirstStartMigratesThePreferenceStoreAndWritesTheFile) {
  prefs->setString("Token", "device-token");
  prefs->setString("FirstName", "Anna");
  prefs->setBool("AllTraficThroughProxy", false);  // reset below: "SSRPort" is absent
  prefs->setInt("VPNProtocolSelected", 2);
  // The newline-separated ProxyDomains list becomes a collection of its own, placed after the
  // named ones, and the list itself is then cleared.
  prefs->setString("ProxyDomains", "old.example\nolder.example");
  prefs->setStringList("DomainCollections", {"Domain-collection_Work", "Domain-collection_Empty"});
  // Empty entries are dropped on migration, and the Domain-collection_ prefix is stripped from
  // each name.
  prefs->setStringList("Domain-collection_Work", {"w.example", "", "x.example"});
  prefs->setBool("Domain-collection_Work_Enabled", true);
  prefs->setStringList("Domain-collection_Empty", {});

  LogCapture log;
  auto s = make();
  s->LoadPreferences();
  // No file existed, so the values come from the store. The migration is logged, but the token
  // itself must never appear in the log.
  EXPECT_FALSE(s->LoadedFromSecureStorage);
  EXPECT_TRUE(log.contains("migrating"));
  EXPECT_FALSE(log.contains("device-token"));
  EXPECT_EQ(s->Token, "device-token");
  EXPECT_EQ(s->FirstName, "Anna");
  EXPECT_EQ(s->Port, 1080);
  EXPECT_TRUE(s->EnableSystemProxy);
  EXPECT_TRUE(s->AllTraficThroughProxy);
  EXPECT_EQ(s->GetVPNProtocol(), "Proxy");
  EXPECT_TRUE(s->ProxyDomains.empty());
  ASSERT_EQ(names(*s), (Strings{"Work", "Мой список"}));
  EXPECT_EQ(s->DomainCollections[0]->Domains, (Strings{"w.example", "x.example"}));
  EXPECT_TRUE(s->DomainCollections[0]->Enabled);
  EXPECT_EQ(s->DomainCollections[1]->Domains, (Strings{"old.example", "older.example"}));
  EXPECT_TRUE(s->DomainCollections[1]->Enabled);

  // Migration writes the file at once, so the first load already leaves a sealed document on disk.
  auto doc = storedDocument();
  EXPECT_EQ(doc["token"], "device-token");
  EXPECT_EQ(doc["port"], 1080);
  EXPECT_EQ(doc["domain_collections"].size(), 2u);

  // The next start reads the file, not the store.
  prefs->setString("Token", "changed");
  auto again = make();
  again->LoadPreferences();
  EXPECT_TRUE(again->LoadedFromSecureStorage);
  EXPECT_EQ(again->Token, "device-token");
  EXPECT_EQ(names(*again), (Strings{"Work", "Мой список"}));
}

TEST_F(SettingsTest, UnreadableFilesLoadAsAbsentAndAreReplacedByMigration) {
  auto seed = make();
  seed->Token = "from-file";
  ASSERT_TRUE(seed->saveToStorage());
  const std::string good = readFileRaw();
  // Sealed with the right passphrase, but it holds an array, which no settings document can be.
  auto sealedWrongShape = sealSettings("[1,2]", velmora::testing::kTestPassphrase);
  auto sealedOtherKey = sealSettings(R"({"token":"x"})", "some-other-passphrase-of-the-right-size-42");
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x40;

  const std::pair<const char*, std::string> cases[] = {
      {"flipped byte", flipped},
      {"11 bytes", good.substr(0, 11)},
      {"12 bytes", good.substr(0, 12)},
      {"other key", *sealedOtherKey},
      {"wrong JSON shape", *sealedWrongShape},
      {"empty", ""},
  };
  prefs->setString("Token", "from-prefs");
  // Each unreadable file, the empty one included, is treated as no file. The record migrates from
  // the store, and the migration writes a fresh file over the bad one.
  for (const auto& [name, data] : cases) {
    writeFileRaw(data);
    auto s = make();
    s->LoadPreferences();
    EXPECT_FALSE(s->LoadedFromSecureStorage) << name;
    EXPECT_EQ(s->Token, "from-prefs") << name;
    EXPECT_EQ(storedDocument()["token"], "from-prefs") << name;  // the migration overwrote the file
  }
}

TEST_F(SettingsTest, RecordRoundTripsThroughTheFile) {
  auto s = make();
  s->Token = "t";
  s->PinCode = "1234";
  s->FirstName = "F";
  s->DeviceName = "host";
  s->Port = 2080;
  s->AllTraficThroughProxy = false;
  s->EnableSystemProxy = false;
  s->SetPACProxy = true;
  s->VPNProtocolSelected = 1;
  s->ServersJson = R"({"servers":[]})";
  s->ExcludeRuCidr.set(true);
  s->IgnoreYgg.set(true);
  s->ServerIPCache["vpn.example"] = "192.0.2.7";
  s->DomainCollections.push_back(
      std::make_shared<DomainCollection>(DomainCollection{"A", {"a.example"}, true}));
  s->DomainCollections.push_back(std::make_shared<DomainCollection>(DomainCollection{"B", {}, false}));
  ASSERT_TRUE(s->saveToStorage());

  auto t = make();
  ASSERT_TRUE(t->loadFromStorage());
  EXPECT_EQ(t->Token, "t");
  EXPECT_EQ(t->PinCode, "1234");
  EXPECT_EQ(t->FirstName, "F");
  EXPECT_EQ(t->DeviceName, "host");
  EXPECT_EQ(t->Port, 2080);
  EXPECT_FALSE(t->AllTraficThroughProxy);
  EXPECT_FALSE(t->EnableSystemProxy);
  EXPECT_TRUE(t->SetPACProxy);
  EXPECT_EQ(t->VPNProtocolSelected, 1);
  EXPECT_EQ(t->ServersJson, R"({"servers":[]})");
  EXPECT_TRUE(t->ExcludeRuCidr.get());
  EXPECT_TRUE(t->IgnoreYgg.get());
  EXPECT_EQ(t->ServerIPCache, (std::map<std::string, std::string>{{"vpn.example", "192.0.2.7"}}));
  ASSERT_EQ(names(*t), (Strings{"A", "B"}));
  EXPECT_TRUE(t->DomainCollections[0]->Enabled);
  EXPECT_TRUE(t->DomainCollections[1]->Domains.empty());
  // B's empty domain list is stored as null yet reads back as empty.
  EXPECT_TRUE(storedDocument()["domain_collections"][1]["domains"].is_null());

  // Empty collections and cache are stored as [] and {} and load back empty.
  auto e = make();
  // A record with no collections and no cache, saved over the same file, must leave t empty when t
  // loads again.
  ASSERT_TRUE(e->saveToStorage());
  auto doc = storedDocument();
  EXPECT_EQ(doc["domain_collections"], nlohmann::json::array());
  EXPECT_EQ(doc["server_ip_cache"], nlohmann::json::object());
  ASSERT_TRUE(t->loadFromStorage());
  EXPECT_TRUE(t->DomainCollections.empty());
  EXPECT_TRUE(t->ServerIPCache.empty());
}

TEST_F(SettingsTest, LoadingCorrectsOutOfRangeValuesAndStripsCollectionKeyPrefix) {
  auto text =
      R"({"port":0,"vpn_protocol_selected":7,"enable_system_proxy":false,)"
      R"("domain_collections":[{"name":"Domain-collection_Work","domains":["a","","b"],"enabled":true}]})";
  // The file is written directly, so the record's defaults do not shape it. Port 0 loads as 1080,
  // protocol index 7 loads as 0, and a stored false for enable_system_proxy loads as true.
  ASSERT_TRUE(encryptToFile(*storagePath(dir.path.string()), text, kTestPassphrase));
  auto s = make();
  s->LoadPreferences();
  EXPECT_TRUE(s->LoadedFromSecureStorage);
  EXPECT_EQ(s->VPNProtocolSelected, 0);
  EXPECT_EQ(s->GetVPNProtocol(), "VPN v1");
  EXPECT_EQ(s->Port, 1080);
  EXPECT_TRUE(s->EnableSystemProxy);
  ASSERT_EQ(names(*s), Strings{"Work"});
  EXPECT_EQ(s->DomainCollections[0]->Domains, (Strings{"a", "b"}));
}

// The preferences of an older installation are outside input: a number that
// is no port, or no index, reads as absent and the defaults apply.
TEST_F(SettingsTest, MigratedNumbersOutOfRangeGiveTheDefaults) {
  struct Case {
    const char* ssrPort;
    int port;
  } cases[] = {{"1081.0", 1081},     {"1e300", 1080}, {"-1e300", 1080},
               {"3000000000", 1080}, {"65536", 1080}, {"-1", 1080}};
  const auto folder = dir.path / "prefs";
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssrPort);
    std::ofstream(folder / "preferences.json")
        << R"({"SSRPort":)" << c.ssrPort << R"(,"VPNProtocolSelected":4294967298})";
    auto store = PreferenceStore::open(folder.string());
    ASSERT_TRUE(store);
    prefs = *store;
    // Removing the file makes each pass migrate from the store instead of loading what the
    // previous pass saved.
    std::filesystem::remove(dir.settingsFile());
    auto s = make();
    s->LoadPreferences();
    ASSERT_FALSE(s->LoadedFromSecureStorage);
    EXPECT_EQ(s->Port, c.port);
    EXPECT_EQ(s->VPNProtocolSelected, 0);
  }
}

TEST_F(SettingsTest, ObservableChangesAreSaved) {
  auto s = make();
  s->LoadPreferences();
  // set on an observable value saves the whole document at once, without a SavePreferences call.
  s->ExcludeRuCidr.set(true);
  EXPECT_EQ(storedDocument()["exclude_ru_cidr"], true);
  s->IgnoreYgg.set(true);
  EXPECT_EQ(storedDocument()["ignore_ygg"], true);
  // Once IgnoreYgg is set, CanUseYgg reports false.
  EXPECT_FALSE(s->CanUseYgg());
}

TEST_F(SettingsTest, ProtocolSelection) {
  LogCapture log;
  auto s = make();
  // In the default list, index 0 is VPN v1, 1 is VPN v2 and 2 is Proxy. Stepping past either end
  // wraps, so next from Proxy gives VPN v1 and previous from VPN v1 gives Proxy.
  s->SetVPNProtocol("Proxy");
  s->SetNextVPNProtocol();
  EXPECT_EQ(s->GetVPNProtocol(), "VPN v1");
  EXPECT_EQ(storedDocument()["vpn_protocol_selected"], 0);  // stepping saves
  s->SetPrevVPNProtocol();
  EXPECT_EQ(s->GetVPNProtocol(), "Proxy");
  s->SetNextVPNProtocol();
  s->SetNextVPNProtocol();
  EXPECT_EQ(s->GetVPNProtocol(), "VPN v2");

  s->SetVPNProtocol("proxy");  // case matters
  EXPECT_EQ(s->VPNProtocolSelected, 0);
  EXPECT_TRUE(log.contains("Protocol proxy not found in VPNProtocolList, resetting to 0"));

  // GetVPNProtocol does not correct an out-of-range index: it logs, returns VPN v1, and leaves the
  // index at 5.
  s->VPNProtocolSelected = 5;
  EXPECT_EQ(s->GetVPNProtocol(), "VPN v1");
  EXPECT_EQ(s->VPNProtocolSelected, 5);
  EXPECT_TRUE(log.contains("VPNProtocolSelected 5 is out of range, returning default protocol AWG"));
  // With the list emptied, the same name still comes back, so it does not depend on the list.
  s->VPNProtocolList.clear();
  EXPECT_EQ(s->GetVPNProtocol(), "VPN v1");
  EXPECT_TRUE(log.contains("VPNProtocolList is empty, returning default protocol AWG"));
}

TEST_F(SettingsTest, EnabledDomainsAndExcludedRanges) {
  auto s = make();
  s->DomainCollections = {
      std::make_shared<DomainCollection>(DomainCollection{"on", {"пример.рф", "a.example", "bad\xff"}, true}),
      std::make_shared<DomainCollection>(DomainCollection{"off", {"off.example"}, false}),
      std::make_shared<DomainCollection>(DomainCollection{"on2", {"a.example"}, true}),
  };
  EXPECT_TRUE(s->GetEnabledDomains().empty());  // all traffic through the proxy
  s->AllTraficThroughProxy = false;
  // Only enabled collections count, kept in order and with duplicates kept. A non-ASCII domain is
  // converted to its xn-- form, and one that is not UTF-8 is dropped.
  EXPECT_EQ(s->GetEnabledDomains(), (Strings{"xn--e1afmkfd.xn--p1ai", "a.example", "a.example"}));

  s->RuCidrIPv4 = {{"svc1", {"10.0.0.0/8", "10.1.0.0/16"}}, {"svc2", {"192.0.2.0/24"}}};
  s->RuCidrIPv6 = {{"svc1", {"2001:db8::/32"}}};
  // Ranges stay empty until ExcludeRuCidr is set. Then every service's ranges are joined in an
  // order the test does not rely on, hence the sort.
  EXPECT_TRUE(s->GetRuCidrListIPv4().empty());
  EXPECT_TRUE(s->GetRuCidrListIPv6().empty());
  s->ExcludeRuCidr.set(true);
  auto v4 = s->GetRuCidrListIPv4();
  std::sort(v4.begin(), v4.end());
  EXPECT_EQ(v4, (Strings{"10.0.0.0/8", "10.1.0.0/16", "192.0.2.0/24"}));
  EXPECT_EQ(s->GetRuCidrListIPv6(), Strings{"2001:db8::/32"});
}

TEST_F(SettingsTest, CollectionOperations) {
  auto s = make();
  // A clashing name gets -2, -3 and so on, applied to the stored copy only.
  s->AddDomainCollectionSafe({"News", {"n.example"}, true});
  s->AddDomainCollectionSafe({"News", {"n2.example"}, false});
  DomainCollection imported{"News", {"n3.example"}, true};
  s->AddDomainCollectionSafe(imported);
  EXPECT_EQ(names(*s), (Strings{"News", "News-2", "News-3"}));
  EXPECT_EQ(imported.Name, "News");  // the caller's collection is copied, not renamed
  EXPECT_EQ(s->GetCollectionByName("News-2")->Domains, Strings{"n2.example"});
  EXPECT_EQ(s->GetCollectionByName("Nope"), nullptr);

  // AddCurrentDomainCollection installs a different, empty map instead of keeping the old one. It
  // does not replace the stored collection of the same name.
  auto oldMap = s->CurrentDomainCollectionMap.load();
  oldMap->Set("r.example", {"r.example", 1, {}});
  s->AddCurrentDomainCollection(
      std::make_shared<DomainCollection>(DomainCollection{"News", {"r.example"}, true}));
  EXPECT_NE(s->CurrentDomainCollectionMap.load(), oldMap);
  EXPECT_EQ(s->CurrentDomainCollectionMap.load()->Size(), 0u);
  EXPECT_EQ(s->GetCollectionByName("News")->Domains, Strings{"n.example"});  // the first of that name

  // Removal also deletes the collection's key from the preference store and saves the file.
  prefs->setStringList("Domain-collection_News", {"n.example"});
  s->RemoveDomainCollection("News");
  EXPECT_EQ(names(*s), (Strings{"News-2", "News-3"}));
  EXPECT_FALSE(prefs->contains("Domain-collection_News"));
  EXPECT_EQ(storedDocument()["domain_collections"].size(), 2u);  // removal saves
}

TEST_F(SettingsTest, LegacyListAndCustomMaps) {
  auto s = make();
  // The split keeps the empty piece after the trailing newline, so joining gives back the same
  // text.
  s->StringToProxyDomains("a\nb\n");
  EXPECT_EQ(s->ProxyDomains, (Strings{"a", "b", ""}));
  EXPECT_EQ(s->ProxyDomainsToString(), "a\nb\n");

  // A custom map is stored as a list of its keys plus one NAME_key string for each value. Deleting
  // it removes the list and every such entry.
  s->SaveCustomMapOfStrings("CurrentServiceDNS", {{"k1", "v1"}, {"k2", "v2"}});
  EXPECT_EQ(prefs->getStringList("CurrentServiceDNS"), (Strings{"k1", "k2"}));
  EXPECT_EQ(prefs->getString("CurrentServiceDNS_k2"), "v2");
  s->DeleteCustomMapOfStrings("CurrentServiceDNS");
  EXPECT_FALSE(prefs->contains("CurrentServiceDNS"));
  EXPECT_FALSE(prefs->contains("CurrentServiceDNS_k1"));
  EXPECT_EQ(prefs->getInt("tmp"), 1);
}

TEST_F(SettingsTest, FailedSaveIsLoggedAndKeepsTheRecord) {
  // A plain file where the velmora folder belongs makes the save fail. The failure is logged with
  // a fixed prefix, and the record in memory is left as it was.
  std::ofstream((dir.path / "velmora").string()) << "not a folder";
  LogCapture log;
  auto s = make();
  s->Token = "keep";
  s->SavePreferences();
  EXPECT_TRUE(log.contains("SavePreferences: could not save to secure storage: "));
  EXPECT_EQ(s->Token, "keep");
}

TEST_F(SettingsTest, ConcurrentSavesEachWriteAWholeFile) {
  auto s = make();
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    // Each thread updates the cache under ServerIPCacheMu and then saves. Whichever save lands
    // last, the file must decrypt whole and hold all four hosts.
    tasks.emplace_back([&s, t] {
      for (int i = 0; i < 20; ++i) {
        {
          std::lock_guard lk(s->ServerIPCacheMu);
          s->ServerIPCache["host" + std::to_string(t)] = "192.0.2." + std::to_string(i);
        }
        s->SavePreferences();
      }
    });
  }
  // Clearing the vector joins every thread before the file is read.
  tasks.clear();
  auto doc = storedDocument();
  EXPECT_EQ(doc["server_ip_cache"].size(), 4u);
  // 19 is the last value of i, so host0 must hold its final write.
  EXPECT_EQ(doc["server_ip_cache"]["host0"], "192.0.2.19");
}
