/*
 * Builds the proxy engine's JSON configs. AdaptEngineConfig copies a served config, points its
 * first inbound at the local port and its first server at the resolved address, and, without the
 * socks tunnel, adds direct rules for excluded ranges, DNS servers and optional proxy-only
 * routing. GetFreeProxyConfig builds a config from scratch: a local SOCKS inbound, a "direct"
 * freedom outbound, and one VLESS REALITY outbound per country with a rule that sends that
 * country's backend host to it.
 */
#include "vpnmanager/engine_config.h"

#include <algorithm>
#include <random>

#include "base/format.h"

namespace velmora::vpnmanager {

namespace {

using OJ = nlohmann::ordered_json;
using model::DnsServerObject;
using model::EngineConfig;
using model::EngineInbound;
using model::EngineOutbound;
using model::EngineRuleObject;
using model::VlessOutboundCinfigurationObject;
using model::VlessServerObject;
using model::VlessUserObject;

const char* const kVlessOutTag = "vless-out";

DnsServerObject dnsServer(std::string address, std::vector<std::string> domains, bool skipFallback) {
  DnsServerObject s;
  s.Address = std::move(address);
  s.Port = 53;
  s.Domains = std::move(domains);
  s.ExpectedIPs = std::vector<std::string>{};
  s.UnexpectedIPs = std::vector<std::string>{};
  s.SkipFallback = skipFallback;
  return s;
}

EngineRuleObject rule(std::vector<std::string> domain, std::vector<std::string> ip, std::string outboundTag) {
  EngineRuleObject r;
  r.Domain = std::move(domain);
  r.IP = std::move(ip);
  r.OutboundTag = std::move(outboundTag);
  return r;
}

void appendRule(EngineConfig& c, EngineRuleObject r) {
  if (!c.Routing.Rules) c.Routing.Rules.emplace();
  c.Routing.Rules->push_back(std::move(r));
}

// An empty list yields a reference to a static empty string; otherwise the index is uniform over
// the list. The result refers into `from`, so it stays valid only while the list does.
const std::string& pick(const std::vector<std::string>& from, std::mt19937_64& rng) {
  static const std::string empty;
  if (from.empty()) return empty;
  std::uniform_int_distribution<size_t> d(0, from.size() - 1);
  return from[d(rng)];
}

// The REALITY stream settings. Built as a value (same keys, same order as the
// engine's documented template) so a deployment value can never break the JSON.
OJ realityStreamSettings(const std::string& serverName, const std::string& publicKey,
                         const std::string& shortId) {
  OJ reality = OJ::object();
  reality["show"] = false;
  reality["fingerprint"] = "chrome";
  reality["serverName"] = serverName;
  reality["publicKey"] = publicKey;
  reality["shortId"] = shortId;
  reality["spiderX"] = "/";
  OJ j = OJ::object();
  j["network"] = "raw";
  j["security"] = "reality";
  j["realitySettings"] = std::move(reality);
  return j;
}

}  // namespace

const Error& ErrConfigHasNoInbounds() {
  static const Error e("config has no inbounds");
  return e;
}

const Error& ErrConfigHasInvalidOutbounds() {
  static const Error e("config has invalid outbounds");
  return e;
}

Result<EngineConfig> AdaptEngineConfig(const EngineConfig& source, const AdaptSettings& settings, int localPort,
                                       const std::string& serverIPv4, bool withSocksTun,
                                       const std::vector<std::string>& proxyOnlyDomains,
                                       const std::vector<std::string>& excludeIPv4,
                                       const std::vector<std::string>& excludeIPv6) {
  // A deep copy through the JSON form, so every change stays off the source.
  auto copy = model::parseEngineConfig(source.Dump());
  if (!copy) return fail(copy.error());
  EngineConfig c = std::move(*copy);

  // Only the first outbound's server list is checked, since only it is rewritten.
  if (!c.Inbounds || c.Inbounds->empty()) return fail(ErrConfigHasNoInbounds());
  if (!c.Outbounds || c.Outbounds->empty() || !c.Outbounds->front().Settings ||
      !c.Outbounds->front().Settings->Vnext || c.Outbounds->front().Settings->Vnext->empty()) {
    return fail(ErrConfigHasInvalidOutbounds());
  }

  c.Inbounds->front().Port = std::to_string(localPort);
  c.Outbounds->front().Settings->Vnext->front().Address = serverIPv4;
  c.Routing.DomainStrategy = "IPIfNonMatch";

  // With the socks tunnel only the port, address, domain strategy and log level change.
  if (!withSocksTun) {
    if (!excludeIPv4.empty()) appendRule(c, rule({}, excludeIPv4, "direct"));
    if (!excludeIPv6.empty()) appendRule(c, rule({}, excludeIPv6, "direct"));

    if (!c.DNS.Servers) c.DNS.Servers.emplace();
    // The three listed domain suffixes resolve through localhost with skipFallback set; all other
    // names go to the DoH server.
    c.DNS.Servers->push_back(dnsServer("localhost", {"domain:ru", "domain:рф", "domain:su"}, true));
    c.DNS.Servers->push_back(dnsServer(settings.dohServer, {}, false));
    c.DNS.QueryStrategy = "UseIP";

    for (auto& o : *c.Outbounds) {
      // Every vless outbound gets the same tag, so the rule and the partition below treat them as
      // one group.
      if (o.Protocol == "vless") o.Tag = kVlessOutTag;
    }

    if (!proxyOnlyDomains.empty()) {
      // Unmatched traffic takes the first outbound, so the proxy outbounds go
      // last and only the listed domains reach them.
      std::stable_partition(c.Outbounds->begin(), c.Outbounds->end(),
                            [](const EngineOutbound& o) { return o.Tag != kVlessOutTag; });
      std::vector<std::string> domains = proxyOnlyDomains;
      // The address echo host goes through the proxy too, alongside the listed domains.
      domains.push_back(settings.addressEchoHost);
      appendRule(c, rule(std::move(domains), {}, kVlessOutTag));
    }
  }

  c.Log.Loglevel = "none";
  return c;
}

EngineConfig GetFreeProxyConfig(const std::map<std::string, std::string>& countryServers, int port,
                                const FreeProxySettings& settings) {
  // Seeded once per thread from random_device.
  thread_local std::mt19937_64 rng{std::random_device{}()};

  EngineConfig c;
  c.Log.Loglevel = "none";
  c.Routing.DomainStrategy = "AsIs";
  // Private addresses go direct, and this rule comes before any country rule.
  c.Routing.Rules = std::vector<EngineRuleObject>{rule({}, {"geoip:private"}, "direct")};

  EngineInbound in;
  in.Listen = "127.0.0.1";
  in.Port = std::to_string(port);
  in.Protocol = "socks";
  in.Settings = OJ::object();
  (*in.Settings)["auth"] = "noauth";
  (*in.Settings)["udp"] = true;
  (*in.Settings)["ip"] = "127.0.0.1";
  c.Inbounds = std::vector<EngineInbound>{std::move(in)};

  EngineOutbound direct;
  direct.Protocol = "freedom";
  direct.Tag = "direct";
  c.Outbounds = std::vector<EngineOutbound>{std::move(direct)};

  // The map is ordered by country, so rules and outbounds follow key order; a country "de" gets
  // tag "vless-out-de" and a rule for the backend host pattern formatted with "de".
  for (const auto& [country, address] : countryServers) {
    std::string tag = sformat("vless-out-%s", country);
    appendRule(c, rule({sformat(settings.backendHostPattern, country)}, {}, tag));

    VlessUserObject user{settings.userId, "none", "xtls-rprx-vision", 0};
    VlessServerObject server{address, 443, std::vector<VlessUserObject>{user}};
    EngineOutbound o;
    o.Protocol = "vless";
    o.Settings = VlessOutboundCinfigurationObject{std::vector<VlessServerObject>{server}};
    const auto& serverName = pick(settings.serverNames, rng);
    const auto& shortId = pick(settings.shortIds, rng);
    // Server name and short id are picked independently for every outbound.
    o.StreamSettings = realityStreamSettings(serverName, settings.publicKey, shortId);
    o.Tag = tag;
    c.Outbounds->push_back(std::move(o));
  }
  return c;
}

}  // namespace velmora::vpnmanager
