/*
 * Converts a named list of domains between its settings form, a newline-separated text, and JSON.
 * SettingsName builds the stored key from Name, and NewDomainCollectionFromSettings strips
 * kDomainCollectionPrefix back off. The text and settings paths drop empty entries, while JSON
 * decoding keeps a null entry as an empty domain.
 */
#include "model/domain_collection.h"

#include "base/format.h"

namespace velmora::model {

std::string DomainCollection::SettingsName() const {
  return sformat("Domain-collection_%s", Name);
}

// A name and at least one entry are enough; an empty string inside Domains still counts as an
// entry.
bool DomainCollection::Valdi() const {
  return !Name.empty() && !Domains.empty();
}

std::string DomainCollection::DomainsString() const {
  std::string out;
  for (size_t i = 0; i < Domains.size(); ++i) {
    if (i > 0) out += '\n';
    out += Domains[i];
  }
  return out;
}

// Replaces Domains rather than adding to it: "a\n\nb\n" gives {"a","b"}, and an empty text leaves
// no domains. A "\r" before a newline stays in the line.
void DomainCollection::AddDomainsFromStrig(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  Domains = std::move(lines);
}

DomainCollection NewDomainCollectionFromSettings(const std::string& name,
                                                 const std::vector<std::string>& domains, bool enabled) {
  DomainCollection c;
  c.Name = name;
  // Only the first occurrence is removed, wherever it stands; a name without the prefix is kept
  // whole.
  if (auto pos = c.Name.find(kDomainCollectionPrefix); pos != std::string::npos) {
    c.Name.erase(pos, std::char_traits<char>::length(kDomainCollectionPrefix));
  }
  for (const auto& d : domains) {
    if (!d.empty()) c.Domains.push_back(d);
  }
  c.Enabled = enabled;
  return c;
}

nlohmann::ordered_json toJSON(const DomainCollection& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = c.Name;
  // An empty list is written as null, not [], and decodeDomainCollection reads null back as no
  // domains, so the round trip stays empty.
  j["domains"] = c.Domains.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.Domains);
  return j;
}

Result<DomainCollection> decodeDomainCollection(const nlohmann::json& j) {
  DomainCollection c;
  // A null document decodes to an empty collection without error; a missing or null field also
  // stays empty.
  if (j.is_null()) return c;
  if (!j.is_object()) return fail("domain collection: want a JSON object");
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("domain collection: \"name\" is not a string");
    c.Name = it->get<std::string>();
  }
  if (auto it = j.find("domains"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("domain collection: \"domains\" is not a list of strings");
    for (const auto& d : *it) {
      // Unlike the settings and text paths, which drop empty entries, a null here becomes an empty
      // domain.
      if (d.is_null()) {
        c.Domains.emplace_back();
        continue;
      }
      if (!d.is_string()) return fail("domain collection: \"domains\" is not a list of strings");
      c.Domains.push_back(d.get<std::string>());
    }
  }
  return c;
}

}  // namespace velmora::model
