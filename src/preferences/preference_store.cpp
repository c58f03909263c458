/*
 * Loads one JSON object from the folder's preferences file and serves typed reads and writes of
 * its keys under one mutex. open reads the whole file, treats a missing or blank file as an empty
 * store, checks nesting depth before parsing, and rejects anything but an object; openOrEmpty
 * turns those errors into an empty store on the same folder. Each set, and each remove that erases
 * a key, updates the object and rewrites the file while still holding the lock, keeping any
 * failure for lastWriteError instead of returning it. Keys and values go through the same UTF-8
 * repair, so a lookup matches what was stored.
 */
#include "preferences/preference_store.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "platform/files.h"

namespace velmora::preferences {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Text that is not UTF-8 cannot be written as JSON. It is kept with U+FFFD
// in place of the bad bytes, as the file stores it, from the moment it comes
// in, so what is read back is the same before and after a reopen.
json validUTF8(const json& v) {
  // Dumping with the replace handler puts U+FFFD in place of invalid bytes, and parsing that dump
  // gives the repaired value; for example, a string holding the lone byte 0xFF comes back as
  // U+FFFD.
  return json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string keyOf(const std::string& key) {
  // Pure ASCII keys skip the dump-and-parse round trip. Other keys are repaired the same way
  // values are, so a key given with bad bytes finds the entry that was stored under those same
  // bytes.
  bool ascii =
      std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? key : validUTF8(json(key)).get<std::string>();
}

}  // namespace

std::string preferencesFolder(const std::string& userConfigDir, const std::string& appId) {
  return pathToUTF8(pathFromUTF8(userConfigDir) / pathFromUTF8(appId));
}

Result<std::shared_ptr<PreferenceStore>> PreferenceStore::open(std::string folder) {
  std::shared_ptr<PreferenceStore> s(new PreferenceStore(std::move(folder)));
  std::ifstream in(pathFromUTF8(s->filePath()), std::ios::binary);
  if (!in) {
    std::error_code ec;
    // The stream failed on a file that exists, so it cannot be read. If existence cannot be
    // checked, ec is set and exists returns false, and the file is treated as missing.
    if (fs::exists(pathFromUTF8(s->filePath()), ec))
      return fail(errorf("open %s: cannot read", s->filePath()));
    return s;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // A file holding only spaces, tabs or line breaks counts as empty.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return s;
  // Writing a deeper document back would overflow the stack.
  if (auto r = checkJSONDepth(text); !r) return fail(errorf("%s: %w", s->filePath(), r.error()));
  // Non-throwing parse: a syntax error shows up as a discarded value rather than an exception.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail(errorf("%s: not a JSON object", s->filePath()));
  }
  s->doc_ = std::move(doc);
  return s;
}

std::shared_ptr<PreferenceStore> PreferenceStore::openOrEmpty(std::string folder) {
  auto s = open(folder);
  if (s) return *s;
  stdlog::printf("Preferences unreadable, starting with none: %v", s.error());
  return std::shared_ptr<PreferenceStore>(new PreferenceStore(std::move(folder)));
}

std::shared_ptr<PreferenceStore> PreferenceStore::inMemory() {
  // An empty folder marks the store as memory only: filePath returns empty and persistLocked
  // returns before touching disk.
  return std::shared_ptr<PreferenceStore>(new PreferenceStore(""));
}

std::string PreferenceStore::filePath() const {
  if (folder_.empty()) return {};
  return pathToUTF8(pathFromUTF8(folder_) / kPreferencesFileName);
}

std::string PreferenceStore::getString(const std::string& key, const std::string& fallback) const {
  std::lock_guard lk(mu_);
  auto it = doc_.find(keyOf(key));
  if (it == doc_.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::int64_t PreferenceStore::getInt(const std::string& key, std::int64_t fallback) const {
  std::lock_guard lk(mu_);
  auto it = doc_.find(keyOf(key));
  if (it == doc_.end()) return fallback;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, cannot be returned as int64 and
    // gives the fallback.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : fallback;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Truncated, as older writers read it back; a value beyond the integer
    // range (or not finite) is no integer at all.
    double d = it->get<double>();
    // The negated test also rejects NaN. The bounds are int64's exact range: -2^63 passes and 2^63
    // does not. The cast truncates toward zero, so 3.9 reads as 3 and -3.9 as -3.
    if (!(d >= -0x1p63 && d < 0x1p63)) return fallback;
    return static_cast<std::int64_t>(d);
  }
  return fallback;
}

bool PreferenceStore::getBool(const std::string& key, bool fallback) const {
  std::lock_guard lk(mu_);
  auto it = doc_.find(keyOf(key));
  if (it == doc_.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::vector<std::string> PreferenceStore::getStringList(const std::string& key) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto it = doc_.find(keyOf(key));
  if (it == doc_.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Elements that are not strings are skipped silently, so a mixed array yields only its
    // strings.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool PreferenceStore::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return doc_.contains(keyOf(key));
}

void PreferenceStore::setString(const std::string& key, const std::string& value) {
  set(key, value);
}
void PreferenceStore::setInt(const std::string& key, std::int64_t value) {
  set(key, value);
}
void PreferenceStore::setBool(const std::string& key, bool value) {
  set(key, value);
}
void PreferenceStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
  set(key, json(value));
}

void PreferenceStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  // Only a key that was actually erased causes a write; removing an absent key leaves the file
  // alone.
  if (doc_.erase(keyOf(key)) > 0) persistLocked();
}

std::optional<Error> PreferenceStore::lastWriteError() const {
  std::lock_guard lk(mu_);
  return writeError_;
}

void PreferenceStore::set(const std::string& key, json value) {
  // The value is repaired before the lock is taken, so the lock covers only the update and the
  // write.
  value = validUTF8(value);
  std::lock_guard lk(mu_);
  doc_[keyOf(key)] = std::move(value);
  // The write runs under the lock, so file contents follow changes in the order they were made.
  persistLocked();
}

void PreferenceStore::persistLocked() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::create_directories(pathFromUTF8(folder_), ec);
  if (ec) {
    writeError_ = errorf("create %s: %s", folder_, ec.message());
    return;
  }
  // The whole object is rewritten on each change, with mode 0600.
  auto r = platform::writeFileAtomic(filePath(), doc_.dump(), 0600);
  if (!r) {
    writeError_ = r.error();
  } else {
    // A successful write clears the error of an earlier failed one.
    writeError_.reset();
  }
}

}  // namespace velmora::preferences
