/*
 * Implements the client's settings record: loading and saving it through the encrypted settings
 * file, migrating older installations from the preference store, and the accessors used for
 * protocol switching, routing and domain collections. LoadPreferences runs the start-up sequence.
 * It loads the file or migrates, applies defaults, and only then adds listeners, so later changes
 * to the two observable flags save. Most methods take the recursive Mu, so they can call one
 * another and SavePreferences while holding it. Saves snapshot the record under Mu and encrypt and
 * write it after releasing Mu.
 */
#include "settings/velmora_settings.h"

#include <limits>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/punycode.h"
#include "settings/settings_file.h"

namespace velmora::settings {

using model::DomainCollection;
using model::NewDomainCollectionFromSettings;

namespace {

// Splits on '\n' only and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and "" gives one
// empty string.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Lists are appended in the map's key order.
std::vector<std::string> concat(const std::map<std::string, std::vector<std::string>>& m) {
  std::vector<std::string> out;
  for (const auto& [_, list] : m) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// A stored number that does not fit an int reads as absent (0).
int intPreference(const preferences::PreferenceStore& prefs, const char* key) {
  auto v = prefs.getInt(key);
  return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? 0 : static_cast<int>(v);
}

}  // namespace

VelmoraSettings::VelmoraSettings()
    : CollectDomains(std::make_shared<std::atomic<bool>>(false)),
      CurrentDomainCollectionMap(std::make_shared<model::SafeDomainMap>()),
      VPNProtocolList{kProtocolAWG, kProtocolVless, kProtocolProxy} {}

// ---------------------------------------------------------------- load and save

Result<std::string> VelmoraSettings::settingsFilePath() const {
  // Fails without a system interface or when the configuration folder cannot be found; storagePath
  // then creates the settings folder.
  if (!System) return fail("settings storage: no system interface to find the configuration folder");
  auto dir = System->userConfigDir();
  if (!dir) return fail(dir.error());
  return storagePath(*dir);
}

Result<void> VelmoraSettings::saveToStorage() {
  std::string text;
  std::uint64_t seq = 0;
  {
    // The snapshot and its sequence number are taken together under Mu, so each number matches the
    // record it was encoded from.
    std::lock_guard lk(Mu);
    SettingsDocument d;
    for (const auto& c : DomainCollections) {
      if (c) d.DomainCollections.push_back({c->Name, c->Domains, c->Enabled});
    }
    d.ExcludeRuCidr = ExcludeRuCidr.get();
    d.IgnoreYgg = IgnoreYgg.get();
    {
      std::lock_guard cacheLock(ServerIPCacheMu);
      d.ServerIPCache = ServerIPCache;
    }
    d.Token = Token;
    d.PinCode = PinCode;
    d.FirstName = FirstName;
    d.DeviceName = DeviceName;
    d.Port = Port;
    d.AllTrafficThroughProxy = AllTraficThroughProxy;
    d.EnableSystemProxy = EnableSystemProxy;
    d.SetPACProxy = SetPACProxy;
    d.VPNProtocolSelected = VPNProtocolSelected;
    d.ServersJson = ServersJson;
    text = encodeSettingsDocument(d);
    // Sequence numbers rise in encoding order. If saves encoding 5 and 6 reach the file lock with
    // 6 first, writtenSeq_ becomes 6 and save 5 then returns without writing.
    seq = ++encodedSeq_;
  }

  // Checked after encoding, so a save without a passphrase still takes a sequence number but
  // writes nothing.
  if (StoragePassphrase.empty()) return fail("settings storage: no passphrase");
  auto path = settingsFilePath();
  if (!path) return fail(path.error());
  // Encrypting and writing happen outside Mu, so readers of the record are
  // not held up by the disk.
  std::lock_guard saveLock(saveMu_);
  if (seq < writtenSeq_) return {};  // a newer record is already on disk
  auto r = encryptToFile(*path, text, StoragePassphrase);
  // Only a successful write advances writtenSeq_, so after a failed write an older snapshot can
  // still be written.
  if (r) writtenSeq_ = seq;
  return r;
}

bool VelmoraSettings::loadFromStorage() {
  // Every step before Mu is taken can fail, and each failure returns false with no field changed.
  // Fields are replaced only once the whole document has decoded.
  if (StoragePassphrase.empty()) return false;
  auto path = settingsFilePath();
  if (!path) return false;
  auto text = decryptFromFile(*path, StoragePassphrase);
  if (!text) return false;
  auto doc = decodeSettingsDocument(*text);
  if (!doc) return false;

  std::lock_guard lk(Mu);
  Token = doc->Token;
  PinCode = doc->PinCode;
  FirstName = doc->FirstName;
  DeviceName = doc->DeviceName;
  Port = doc->Port;
  AllTraficThroughProxy = doc->AllTrafficThroughProxy;
  EnableSystemProxy = doc->EnableSystemProxy;
  SetPACProxy = doc->SetPACProxy;
  VPNProtocolSelected = doc->VPNProtocolSelected;
  // The stored collections replace the list wholesale, each rebuilt as a new object.
  std::vector<DomainCollectionRef> cols;
  for (const auto& c : doc->DomainCollections) {
    cols.push_back(
        std::make_shared<DomainCollection>(NewDomainCollectionFromSettings(c.Name, c.Domains, c.Enabled)));
  }
  DomainCollections = std::move(cols);
  ExcludeRuCidr.set(doc->ExcludeRuCidr);
  IgnoreYgg.set(doc->IgnoreYgg);
  ServersJson = std::move(doc->ServersJson);
  {
    std::lock_guard cacheLock(ServerIPCacheMu);
    ServerIPCache = std::move(doc->ServerIPCache);
  }
  return true;
}

void VelmoraSettings::LoadPreferences() {
  {
    std::lock_guard lk(Mu);
    // Mu is held across load, migration, defaults and save; because it is recursive, those calls
    // can lock it again. Any failure to load, including a wrong passphrase or a damaged file,
    // leads to migration. The migrated record is then written to the settings file.
    if (loadFromStorage()) {
      LoadedFromSecureStorage = true;
      applyPostLoadDefaults();
    } else {
      stdlog::printf("Secure storage not found, migrating settings from preferences");
      migrateFromPreferences();
      applyPostLoadDefaults();
      if (auto r = saveToStorage(); !r)
        stdlog::printf("LoadPreferences: migration save failed: %v", r.error());
    }
  }
  // The listeners are added after loading, so each later change to either flag saves the whole
  // record.
  ExcludeRuCidr.addListener([this](const bool&) { SavePreferences(); });
  IgnoreYgg.addListener([this](const bool&) { SavePreferences(); });
}

void VelmoraSettings::migrateFromPreferences() {
  // Without a preference store, reads go to an in-memory store instead.
  auto prefs = Preferences ? Preferences : preferences::PreferenceStore::inMemory();
  Token = prefs->getString("Token");
  FirstName = prefs->getString("FirstName");
  DeviceName = prefs->getString("DeviceName");
  // Numbers of an older installation's store: one that is no port (or, below,
  // no index) reads as absent, so the defaults apply.
  Port = intPreference(*prefs, "SSRPort");
  // An out-of-range port becomes 0, which applyPostLoadDefaults then turns into 1080.
  if (Port < 0 || Port > 65535) Port = 0;
  AllTraficThroughProxy = prefs->getBool("AllTraficThroughProxy");
  EnableSystemProxy = prefs->getBool("EnableSystemProxy");
  SetPACProxy = prefs->getBool("SetPACProxy");
  VPNProtocolSelected = intPreference(*prefs, "VPNProtocolSelected");
  // The legacy newline-separated list waits in ProxyDomains until applyPostLoadDefaults turns it
  // into a collection.
  if (auto text = prefs->getString("ProxyDomains"); !text.empty()) ProxyDomains = splitLines(text);
  DomainCollections.clear();
  // Each listed name is itself the key of that collection's domain list, with its flag under name
  // + "_Enabled". Collections with no domains are dropped.
  for (const auto& key : prefs->getStringList("DomainCollections")) {
    auto domains = prefs->getStringList(key);
    bool enabled = prefs->getBool(key + "_Enabled");
    if (!domains.empty()) {
      DomainCollections.push_back(
          std::make_shared<DomainCollection>(NewDomainCollectionFromSettings(key, domains, enabled)));
    }
  }
}

void VelmoraSettings::applyPostLoadDefaults() {
  std::lock_guard lk(Mu);
  // An index outside the protocol list, such as 5 with three protocols, falls back to the first.
  if (VPNProtocolSelected < 0 || VPNProtocolSelected >= static_cast<int>(VPNProtocolList.size())) {
    VPNProtocolSelected = 0;
  }
  // Port 0 means no usable port was stored, so the record gets the constructor's proxy defaults.
  if (Port == 0) {
    Port = 1080;
    EnableSystemProxy = true;
    AllTraficThroughProxy = true;
  }
  // Loading from the file leaves ProxyDomains as it was, so only a list from migration or
  // StringToProxyDomains reaches here. It becomes one enabled collection and is cleared so it is
  // not added twice, then the record is saved.
  if (!ProxyDomains.empty()) {
    DomainCollections.push_back(std::make_shared<DomainCollection>(
        NewDomainCollectionFromSettings(kMigratedCollectionName, ProxyDomains, true)));
    ProxyDomains.clear();
    SavePreferences();
  }
}

void VelmoraSettings::SavePreferences() {
  // Failures are only logged; callers get no result.
  if (auto r = saveToStorage(); !r) {
    stdlog::printf("SavePreferences: could not save to secure storage: %v", r.error());
  }
}

// ---------------------------------------------------------------- protocols

std::string VelmoraSettings::GetVPNProtocol() const {
  std::lock_guard lk(Mu);
  if (VPNProtocolList.empty()) {
    stdlog::printf("VPNProtocolList is empty, returning default protocol AWG");
    return kProtocolAWG;
  }
  if (VPNProtocolSelected >= 0 && VPNProtocolSelected < static_cast<int>(VPNProtocolList.size())) {
    return VPNProtocolList[static_cast<size_t>(VPNProtocolSelected)];
  }
  stdlog::printf("VPNProtocolSelected %d is out of range, returning default protocol AWG",
                 VPNProtocolSelected);
  return kProtocolAWG;
}

void VelmoraSettings::SetVPNProtocol(const std::string& name) {
  std::lock_guard lk(Mu);
  for (size_t i = 0; i < VPNProtocolList.size(); ++i) {
    if (VPNProtocolList[i] == name) {
      VPNProtocolSelected = static_cast<int>(i);
      return;
    }
  }
  // An unknown name selects the first protocol. Neither path here saves, unlike the next and
  // previous setters.
  stdlog::printf("Protocol %s not found in VPNProtocolList, resetting to 0", name);
  VPNProtocolSelected = 0;
}

void VelmoraSettings::SetNextVPNProtocol() {
  std::lock_guard lk(Mu);
  // Wraps round: with three protocols, index 2 moves to 0 here and, in SetPrevVPNProtocol, 0 moves
  // to 2.
  int next = VPNProtocolSelected + 1;
  if (next >= static_cast<int>(VPNProtocolList.size())) next = 0;
  VPNProtocolSelected = next;
  SavePreferences();
}

void VelmoraSettings::SetPrevVPNProtocol() {
  std::lock_guard lk(Mu);
  int prev = VPNProtocolSelected - 1;
  if (prev < 0) prev = static_cast<int>(VPNProtocolList.size()) - 1;
  VPNProtocolSelected = prev;
  SavePreferences();
}

// ---------------------------------------------------------------- routing lists

std::vector<std::string> VelmoraSettings::GetEnabledDomains() const {
  std::lock_guard lk(Mu);
  std::vector<std::string> out;
  // With all traffic proxied there is no per-domain list, so the result is empty.
  if (AllTraficThroughProxy) return out;
  for (const auto& c : DomainCollections) {
    if (!c || !c->Enabled) continue;
    for (const auto& d : c->Domains) {
      // Names are converted to their ASCII form; one that is not valid UTF-8 is left out without a
      // log.
      if (auto ascii = domainToASCII(d)) out.push_back(std::move(*ascii));
    }
  }
  return out;
}

std::vector<std::string> VelmoraSettings::GetRuCidrListIPv4() const {
  // The flag is read before Mu is taken; while it is off the lists are not touched.
  if (!ExcludeRuCidr.get()) return {};
  std::lock_guard lk(Mu);
  return concat(RuCidrIPv4);
}

std::vector<std::string> VelmoraSettings::GetRuCidrListIPv6() const {
  if (!ExcludeRuCidr.get()) return {};
  std::lock_guard lk(Mu);
  return concat(RuCidrIPv6);
}

bool VelmoraSettings::CanUseYgg() const {
  return !IgnoreYgg.get();
}

// ---------------------------------------------------------------- collections

void VelmoraSettings::AddDomainCollectionSafe(const DomainCollection& collection) {
  std::lock_guard lk(Mu);
  auto copy = std::make_shared<DomainCollection>(collection);
  std::set<std::string> names;
  for (const auto& c : DomainCollections) {
    if (c) names.insert(c->Name);
  }
  // Suffixes are built from the original name, so with "Work" and "Work-2" present the copy
  // becomes "Work-3", not "Work-2-2". Nothing is saved here.
  for (int n = 2; names.count(copy->Name) > 0; ++n) copy->Name = sformat("%s-%d", collection.Name, n);
  DomainCollections.push_back(std::move(copy));
}

void VelmoraSettings::AddCurrentDomainCollection(DomainCollectionRef collection) {
  std::lock_guard lk(Mu);
  DomainCollections.push_back(std::move(collection));
  // The recording map is swapped for a fresh empty one, so recording starts over. The collection
  // is added without a name check or a save.
  CurrentDomainCollectionMap.store(std::make_shared<model::SafeDomainMap>());
}

void VelmoraSettings::RemoveDomainCollection(const std::string& name) {
  std::lock_guard lk(Mu);
  std::vector<DomainCollectionRef> kept;
  for (auto& c : DomainCollections) {
    // Every collection with that name is dropped; null entries are kept.
    if (!c || c->Name != name) kept.push_back(std::move(c));
  }
  DomainCollections = std::move(kept);
  SavePreferences();
  // A throwaway collection with that name supplies the SettingsName key, which is removed from the
  // preference store.
  if (Preferences) Preferences->remove(NewDomainCollectionFromSettings(name, {}, false).SettingsName());
}

VelmoraSettings::DomainCollectionRef VelmoraSettings::GetCollectionByName(const std::string& name) const {
  std::lock_guard lk(Mu);
  for (const auto& c : DomainCollections) {
    // The first match is returned as a shared pointer, so changes made through it reach the stored
    // collection.
    if (c && c->Name == name) return c;
  }
  return nullptr;
}

// ---------------------------------------------------------------- legacy list and custom maps

std::string VelmoraSettings::ProxyDomainsToString() const {
  std::lock_guard lk(Mu);
  std::string out;
  // The inverse of splitLines for entries without newlines, except that an empty list gives "",
  // which splits back into one empty entry.
  for (size_t i = 0; i < ProxyDomains.size(); ++i) {
    if (i > 0) out += '\n';
    out += ProxyDomains[i];
  }
  return out;
}

void VelmoraSettings::StringToProxyDomains(const std::string& text) {
  std::lock_guard lk(Mu);
  ProxyDomains = splitLines(text);
}

void VelmoraSettings::SaveCustomMapOfStrings(const std::string& name,
                                             const std::map<std::string, std::string>& values) {
  if (!Preferences) return;
  std::vector<std::string> keys;
  for (const auto& [k, v] : values) {
    // Each value is stored under name_key and the key list under name. Keys absent from values
    // keep their stored values but drop out of the list.
    Preferences->setString(name + "_" + k, v);
    keys.push_back(k);
  }
  Preferences->setStringList(name, keys);
}

void VelmoraSettings::DeleteCustomMapOfStrings(const std::string& name) {
  if (!Preferences) return;
  // Only keys named in the stored list are removed, then the list itself.
  for (const auto& k : Preferences->getStringList(name)) Preferences->remove(name + "_" + k);
  Preferences->remove(name);
  Preferences->setInt("tmp", 1);
}

}  // namespace velmora::settings
