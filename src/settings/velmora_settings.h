#pragma once
// The client's one settings record: proxy and routing options, the account,
// data cached from the backend and a few run-time flags. Persisted in the
// encrypted settings file; the toolkit's preference store is read once to
// migrate older installations and keeps a few keys of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/domain_collection.h"
#include "model/domain_map.h"
#include "platform/platform.h"
#include "preferences/preference_store.h"
#include "settings/observable.h"

namespace velmora::settings {

inline constexpr const char* kProtocolAWG = "VPN v1";
inline constexpr const char* kProtocolVless = "VPN v2";
inline constexpr const char* kProtocolProxy = "Proxy";
inline constexpr const char* kMigratedCollectionName = "Мой список";

class VelmoraSettings {
public:
  using DomainCollectionRef = std::shared_ptr<model::DomainCollection>;

  // Port 1080, system proxy and all-traffic on, the three protocols, a new
  // recorded-domain map and recording flag; everything else empty.
  VelmoraSettings();
  VelmoraSettings(const VelmoraSettings&) = delete;
  VelmoraSettings& operator=(const VelmoraSettings&) = delete;

  std::string Title;
  int Port = 1080;
  bool EnableSystemProxy = true;
  bool AllTraficThroughProxy = true;
  bool SetPACProxy = false;
  std::vector<std::string> ProxyDomains;  // legacy list, only while migrating
  std::shared_ptr<preferences::PreferenceStore> Preferences;
  std::shared_ptr<std::atomic<bool>> CollectDomains;
  // Replaced wholesale when a recording is saved, hence atomic.
  std::atomic<std::shared_ptr<model::SafeDomainMap>> CurrentDomainCollectionMap;
  std::vector<DomainCollectionRef> DomainCollections;
  std::function<std::string(const std::vector<std::string>& domains, int port)> GeneratePacFile;
  std::atomic<bool> ProxyIsRunning{false};
  std::string Token;
  std::string PinCode;
  std::string FirstName;
  std::string DeviceName;
  std::vector<std::string> VPNProtocolList;
  int VPNProtocolSelected = 0;
  std::string ServersJson;
  std::atomic<bool> VelmoraServerIsRunning{false};
  std::atomic<int> FreeProxyPort{0};
  Observable<std::string> StatusString;
  Observable<bool> ExcludeRuCidr;
  Observable<bool> IgnoreYgg;
  std::map<std::string, std::vector<std::string>> RuCidrIPv4;
  std::map<std::string, std::vector<std::string>> RuCidrIPv6;
  bool LoadedFromSecureStorage = false;
  std::map<std::string, std::string> ServerIPCache;
  std::mutex ServerIPCacheMu;

  // Where the settings file lives: System->userConfigDir() / "velmora".
  std::shared_ptr<platform::System> System;
  // The deployment's settings passphrase, which keys the settings file; the
  // process that owns the record hands it in. Without one nothing is read or
  // written.
  std::string StoragePassphrase;

  // Guards the persisted plain fields and the collection list; a save encodes
  // the record under it, so a task that changes those fields should hold it
  // too. Lock order: Mu, then ServerIPCacheMu.
  mutable std::recursive_mutex Mu;

  void LoadPreferences();
  void SavePreferences();

  std::string GetVPNProtocol() const;
  void SetVPNProtocol(const std::string& name);
  void SetNextVPNProtocol();
  void SetPrevVPNProtocol();

  std::vector<std::string> GetEnabledDomains() const;
  std::vector<std::string> GetRuCidrListIPv4() const;
  std::vector<std::string> GetRuCidrListIPv6() const;
  bool CanUseYgg() const;

  void AddDomainCollectionSafe(const model::DomainCollection& collection);
  void AddCurrentDomainCollection(DomainCollectionRef collection);
  void RemoveDomainCollection(const std::string& name);
  DomainCollectionRef GetCollectionByName(const std::string& name) const;

  std::string ProxyDomainsToString() const;
  void StringToProxyDomains(const std::string& text);

  void SaveCustomMapOfStrings(const std::string& name, const std::map<std::string, std::string>& values);
  void DeleteCustomMapOfStrings(const std::string& name);

  // The settings file: encode the record and write it; read it into the
  // record (false, record untouched, on any failure).
  Result<void> saveToStorage();
  bool loadFromStorage();

private:
  // Saves are serialised: each encodes one consistent record, and a file
  // written from an older record never replaces one from a newer record.
  std::mutex saveMu_;
  std::uint64_t encodedSeq_ = 0;  // under Mu
  std::uint64_t writtenSeq_ = 0;  // under saveMu_

  void migrateFromPreferences();
  void applyPostLoadDefaults();
  Result<std::string> settingsFilePath() const;
};

}  // namespace velmora::settings
