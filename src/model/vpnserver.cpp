/*
 * Decodes a backend server object into a shared Vpnserver and derives from its fields the names
 * and strings a connection needs. decodeRecord is a template, so both fromJson overloads share it.
 * It reads each text key through a table, then "awg", then hands a non-null "vless" object to
 * decodeEngineConfig. The first bad value ends decoding with an error naming its key, and Id is
 * never read from JSON.
 */
#include "model/vpnserver.h"

#include "base/format.h"

namespace velmora::model {
namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement is never rescanned; replacing
  // " " with "_" in "a b" gives "a_b".
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// null counts as missing, as for an absent key.
template <class J>
Result<void> readString(const J& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return fail(sformat("server field %q: expected a string, got %s", key, it->type_name()));
  }
  out = it->template get<std::string>();
  return {};
}

template <class J>
Result<void> readBool(const J& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) {
    return fail(sformat("server field %q: expected a boolean, got %s", key, it->type_name()));
  }
  out = it->template get<bool>();
  return {};
}

template <class J>
Result<std::shared_ptr<Vpnserver>> decodeRecord(const J& j) {
  // A non-object input, null included, is an error here, unlike the engine decoder, which accepts
  // null.
  if (!j.is_object()) return fail(sformat("server: expected an object, got %s", j.type_name()));
  auto s = std::make_shared<Vpnserver>();
  const std::pair<const char*, std::string*> strings[] = {
      {"endpoint", &s->Endpoint},
      {"flag", &s->Flag},
      {"name", &s->Name},
      {"dns1", &s->DNS1},
      {"dns2", &s->DNS2},
      {"ipv4", &s->IPv4},
      {"ipv6", &s->IPv6},
      {"client_config", &s->ClientConfig},
      {"ipc_commands", &s->IPCCommands},
  };
  for (const auto& [key, field] : strings) {
    if (auto r = readString(j, key, *field); !r) return fail(r.error());
  }
  if (auto r = readBool(j, "awg", s->AWG); !r) return fail(r.error());
  if (auto it = j.find("vless"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(sformat("server field %q: expected an object, got %s", "vless", it->type_name()));
    }
    auto cfg = decodeEngineConfig(*it);
    // The engine decoder's error is wrapped with %w under the "vless" key, so its dotted path
    // reads as nested inside that key.
    if (!cfg) return fail(errorf("server field %q: %w", "vless", cfg.error()));
    s->Vless = std::make_shared<EngineConfig>(std::move(*cfg));
  }
  return s;
}

}  // namespace

Result<std::shared_ptr<Vpnserver>> Vpnserver::fromJson(const nlohmann::json& j) {
  return decodeRecord(j);
}

Result<std::shared_ptr<Vpnserver>> Vpnserver::fromJson(const nlohmann::ordered_json& j) {
  return decodeRecord(j);
}

std::string Vpnserver::NamePretty() const {
  return sformat("%s %s", Flag, Name);
}

std::string Vpnserver::Domain() const {
  // Returns the text before the first colon, or the whole endpoint when there is none:
  // "host:51820" gives "host".
  return Endpoint.substr(0, Endpoint.find(':'));
}

std::string Vpnserver::port() const {
  auto first = Endpoint.find(':');
  if (first == std::string::npos) return "";
  auto second = Endpoint.find(':', first + 1);
  // Returns the text between the first and second colon, or from the first colon to the end.
  // "host:51820" gives "51820", and an endpoint with no colon gives empty.
  return Endpoint.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::vector<std::string> Vpnserver::DNSList() const {
  // Always two entries, empty ones included.
  return {DNS1, DNS2};
}

std::string Vpnserver::TunnelName() const {
  // Spaces become underscores: Name "Berlin 2" gives "Velmora-Berlin_2".
  return replaceAll(sformat("Velmora-%s", Name), " ", "_");
}

std::string Vpnserver::TunnelFileName() const {
  // "|" is removed and then every space: Name "Berlin | 2" gives "VelmoraBerlin2".
  return replaceAll(sformat("Velmora%s", replaceAll(Name, "|", "")), " ", "");
}

std::string Vpnserver::TunnelWindowsServiceName() const {
  // TunnelName already has no spaces, so only the prefix's space is removed:
  // "WireGuardTunnel$Velmora-Berlin_2".
  return replaceAll(sformat("WireGuard Tunnel$%s", TunnelName()), " ", "");
}

std::string Vpnserver::IPCCommandsWithEndpoint(const std::string& endpoint) const {
  // Nothing is put between the two parts, so IPCCommands must end in a line feed for the endpoint
  // line to stand on its own.
  return IPCCommands + sformat("endpoint=%s\n", endpoint);
}

}  // namespace velmora::model
