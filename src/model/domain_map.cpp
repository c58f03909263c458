/*
 * Each SafeDomainMap method holds mu_ for its whole body and hands back copies, never references
 * into m_. Get and Snapshot copy entries out, Set inserts or overwrites, and Increment changes a
 * count only for a domain that Set has already added.
 */
#include "model/domain_map.h"

namespace velmora::model {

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

bool SafeDomainMap::Increment(const std::string& domain) {
  std::lock_guard lk(mu_);
  auto it = m_.find(domain);
  if (it == m_.end()) return false;
  ++it->second.Count;
  return true;
}

std::vector<ProxiedDomain> SafeDomainMap::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<ProxiedDomain> out;
  out.reserve(m_.size());
  for (const auto& [_, e] : m_) out.push_back(e);
  return out;
}

size_t SafeDomainMap::Size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

}  // namespace velmora::model
