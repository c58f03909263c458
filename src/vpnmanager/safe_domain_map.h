#pragma once
// The domains recorded while the proxy runs, with how often each was reached.
// Shared by the stream tasks' collector and the domain collector window.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::vpnmanager {

struct ProxiedDomain {
  std::string Domain;
  std::int64_t Count = 0;
  std::vector<std::string> AltDomains;
};

class SafeDomainMap {
public:
  // A copy of the entry, if the domain is recorded.
  std::optional<ProxiedDomain> Get(const std::string& domain) const;
  void Set(const std::string& domain, ProxiedDomain entry);

  // One captured connection to `domain`: its count grows by one, or a new
  // entry with count 1 is stored. Check and change happen under one lock, so
  // two captures of a new name never make two entries. True for a new entry.
  bool Record(const std::string& domain);

  std::size_t Len() const;
  // Copies of all entries, ordered by name.
  std::vector<ProxiedDomain> Entries() const;

private:
  mutable std::mutex mu_;
  std::map<std::string, ProxiedDomain> m_;
};

}  // namespace velmora::vpnmanager
