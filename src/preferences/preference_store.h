#pragma once
// The per-application preference store: a folder per application identifier
// holding "preferences.json", one JSON object of key → value. Numbers may be
// stored as floating point by older writers, so integer reads accept them.
// Every change is written back at once (write to a temporary file, rename).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::preferences {

inline constexpr const char* kPreferencesFileName = "preferences.json";

// The storage folder of an application identifier under a user's
// configuration folder.
std::string preferencesFolder(const std::string& userConfigDir, const std::string& appId);

class PreferenceStore {
public:
  // Reads folder/preferences.json; a missing file is an empty store, an
  // unreadable or malformed one is an error.
  static Result<std::shared_ptr<PreferenceStore>> open(std::string folder);
  // A store that lives only in memory (tests, and a client whose folder is unusable).
  static std::shared_ptr<PreferenceStore> inMemory();
  // open(), except that a file that cannot be read or is not a JSON object
  // gives an empty store on the same folder (the next write replaces the
  // file) and a plain log line.
  static std::shared_ptr<PreferenceStore> openOrEmpty(std::string folder);

  const std::string& folder() const { return folder_; }
  std::string filePath() const;

  std::string getString(const std::string& key, const std::string& fallback = "") const;
  std::int64_t getInt(const std::string& key, std::int64_t fallback = 0) const;
  bool getBool(const std::string& key, bool fallback = false) const;
  std::vector<std::string> getStringList(const std::string& key) const;
  bool contains(const std::string& key) const;

  void setString(const std::string& key, const std::string& value);
  void setInt(const std::string& key, std::int64_t value);
  void setBool(const std::string& key, bool value);
  void setStringList(const std::string& key, const std::vector<std::string>& value);
  void remove(const std::string& key);

  // The error of the last failed write, if any (writes never throw or block callers).
  std::optional<Error> lastWriteError() const;

private:
  explicit PreferenceStore(std::string folder) : folder_(std::move(folder)) {}
  void set(const std::string& key, nlohmann::json value);
  void persistLocked();

  std::string folder_;  // empty: memory only
  mutable std::mutex mu_;
  nlohmann::json doc_ = nlohmann::json::object();
  std::optional<Error> writeError_;
};

}  // namespace velmora::preferences
