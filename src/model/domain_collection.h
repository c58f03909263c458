#pragma once
// A user's named list of domains routed through the proxy. The backend's
// collection search returns the same shape ("name", "domains").
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::model {

inline constexpr const char* kDomainCollectionPrefix = "Domain-collection_";

struct DomainCollection {
  std::string Name;
  std::vector<std::string> Domains;
  bool Enabled = false;  // a user choice kept by the settings, not part of the JSON form

  // The preference key of the collection: "Domain-collection_" + Name.
  std::string SettingsName() const;
  // Both a name and at least one domain.
  bool Valdi() const;
  // The domains one per line, no trailing line feed.
  std::string DomainsString() const;
  // Replaces Domains with the non-empty lines of `text`; lines are kept as
  // they are (a "\r" of Windows line ends stays part of the entry).
  void AddDomainsFromStrig(const std::string& text);
};

// `name` loses its first "Domain-collection_"; empty domain entries are dropped.
DomainCollection NewDomainCollectionFromSettings(const std::string& name,
                                                 const std::vector<std::string>& domains, bool enabled);

// The JSON form {"name", "domains"}; a collection without domains writes null.
nlohmann::ordered_json toJSON(const DomainCollection& c);
// Missing keys give empty values; values of the wrong type are errors.
Result<DomainCollection> decodeDomainCollection(const nlohmann::json& j);

}  // namespace velmora::model
