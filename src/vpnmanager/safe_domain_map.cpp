/*
 * A std::map guarded by one mutex, held for the whole of each method. Lookups and listings return
 * copies, so no caller keeps a reference into the map after the lock is released.
 */
#include "vpnmanager/safe_domain_map.h"

namespace velmora::vpnmanager {

std::optional<ProxiedDomain> SafeDomainMap::Get(const std::string& domain) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(domain);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void SafeDomainMap::Set(const std::string& domain, ProxiedDomain entry) {
  std::lock_guard lk(mu_);
  m_[domain] = std::move(entry);
}

bool SafeDomainMap::Record(const std::string& domain) {
  std::lock_guard lk(mu_);
  // try_emplace adds a default entry only when the name is new, so one lookup serves both cases.
  auto [it, inserted] = m_.try_emplace(domain);
  if (inserted) {
    it->second.Domain = domain;
    it->second.Count = 1;
  } else {
    ++it->second.Count;
  }
  return inserted;
}

std::size_t SafeDomainMap::Len() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

std::vector<ProxiedDomain> SafeDomainMap::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<ProxiedDomain> out;
  out.reserve(m_.size());
  for (const auto& [_, e] : m_) out.push_back(e);
  return out;
}

}  // namespace velmora::vpnmanager
