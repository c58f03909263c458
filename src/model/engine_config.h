#pragma once
// The proxy engine's JSON configuration as the backend delivers it (the "vless"
// object of a server record) and as the service receives it.
//
// Encoding writes exactly the keys of these records, in field order. Decoding
// keeps only those keys: everything else the backend sends is dropped so the
// engine never sees it. Lists held in std::optional are written as null when
// absent and [] when present but empty; raw JSON fields keep whatever value
// arrived (key order included) and write it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::model {

using RawJSON = nlohmann::ordered_json;

struct EngineLogObject {
  std::string Loglevel;
};

struct EngineRuleObject {
  std::optional<RawJSON> DomainMatcher;
  std::vector<std::string> Domain;
  std::vector<std::string> IP;
  std::string Port;
  std::string SourcePort;
  std::string Network;
  std::vector<std::string> Source;
  std::vector<std::string> User;
  std::vector<std::string> InboundTag;
  std::vector<std::string> Protocol;
  std::optional<RawJSON> Attrs;
  std::string OutboundTag;
  std::string BalancerTag;
  std::string RuleTag;
};

struct EngineRoutingObject {
  std::string DomainStrategy;
  std::string DomainMatcher;
  std::optional<std::vector<EngineRuleObject>> Rules;
  std::optional<RawJSON> Balancers;
};

struct EngineInbound {
  std::string Listen;
  std::string Port;  // decimal digits; the backend sends a JSON string here
  std::string Protocol;
  std::optional<RawJSON> Settings;
};

struct VlessUserObject {
  std::string Id;
  std::string Encryption;
  std::string Flow;
  std::int64_t Level = 0;
};

struct VlessServerObject {
  std::string Address;
  std::int64_t Port = 0;
  std::optional<std::vector<VlessUserObject>> Users;
};

struct VlessOutboundCinfigurationObject {
  std::optional<std::vector<VlessServerObject>> Vnext;

  // Two-space indented JSON; a failure to encode ends the process.
  std::string Dump() const;
};

struct EngineOutbound {
  std::string Protocol;
  std::optional<VlessOutboundCinfigurationObject> Settings;
  std::optional<RawJSON> StreamSettings;
  std::string Tag;
};

struct DnsServerObject {
  std::string Address;
  std::int64_t Port = 0;
  std::optional<std::vector<std::string>> Domains;
  std::optional<std::vector<std::string>> ExpectedIPs;
  std::optional<std::vector<std::string>> UnexpectedIPs;
  bool SkipFallback = false;
  bool FinalQuery = false;
  std::string Tag;
  std::optional<std::string> ClientIP;
  std::string QueryStrategy;
  bool DisableCache = false;
};

struct DNSObject {
  std::optional<std::vector<DnsServerObject>> Servers;
  std::string QueryStrategy;
};

struct EngineConfig {
  EngineLogObject Log;
  EngineRoutingObject Routing;
  std::optional<std::vector<EngineInbound>> Inbounds;
  std::optional<std::vector<EngineOutbound>> Outbounds;
  DNSObject DNS;

  // Two-space indented JSON, no prefix; a failure to encode ends the process.
  std::string Dump() const;
  std::string ByteDump() const { return Dump(); }
};

// Encoding to a JSON value (the same document Dump() prints).
RawJSON toJSON(const EngineConfig& c);
RawJSON toJSON(const VlessOutboundCinfigurationObject& s);

// Decoding. JSON null leaves the zero record; a value of the wrong type
// anywhere (an inbound "port" given as a number, say) is an error.
Result<EngineConfig> decodeEngineConfig(const RawJSON& j);
Result<EngineConfig> decodeEngineConfig(const nlohmann::json& j);
Result<EngineConfig> parseEngineConfig(std::string_view text);

}  // namespace velmora::model
