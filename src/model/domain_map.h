#pragma once
// Domains captured while the proxy runs, with how often each was reached.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::model {

struct ProxiedDomain {
  std::string Domain;
  std::int64_t Count = 0;
  std::vector<std::string> AltDomains;
};

// A map from domain name to its entry; every access holds the lock.
class SafeDomainMap {
public:
  std::optional<ProxiedDomain> Get(const std::string& domain) const;
  void Set(const std::string& domain, ProxiedDomain entry);
  // Adds one to the count of a known domain; false (and no change) when unknown.
  bool Increment(const std::string& domain);
  // A copy of every entry, in name order.
  std::vector<ProxiedDomain> Snapshot() const;
  size_t Size() const;

private:
  mutable std::mutex mu_;
  std::map<std::string, ProxiedDomain> m_;
};

}  // namespace velmora::model
