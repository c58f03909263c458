/*
 * Turns the engine's "-version" output and a configuration object into what that engine should
 * receive. identifyEngine reads the name and version from the first line and picks the dialect,
 * and configForEngine needs that result. For V2Ray 4, toV2Ray4 rewrites routing rules and stream
 * settings in place, and refuses security or flows the engine would ignore. configForEngine then
 * replaces the log section for every engine. configSecrets walks the whole tree for identifier and
 * password strings.
 */
#include "vpnmanager/service/engine_dialect.h"

#include <algorithm>

#include "base/format.h"

namespace velmora::vpnmanager {

using json = nlohmann::ordered_json;

namespace {

// What "geoip:private" stands for; V2Ray 4 would need its asset file for it,
// which packaged builds do not ship.
const std::vector<std::string>& privateNetworks() {
  // A function-local static is built once, on first use, and every later call returns the same
  // vector.
  static const std::vector<std::string> nets = {
      "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
      "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
      "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",    "::/127",
      "fc00::/7",      "fe80::/10",       "ff00::/8"};
  return nets;
}

// Security layers a V2Ray 4 engine applies; it treats any other value as
// none. Packaged 4.3x builds no longer carry XTLS either.
bool v2ray4Honours(const std::string& security) {
  // An empty string counts as no security; when the key is missing entirely, the caller never
  // checks it.
  return security.empty() || security == "none" || security == "tls";
}

Result<void> toV2Ray4(const EngineIdentity& engine, json& config) {
  // The tag is added only when non-empty, so an untagged outbound yields a message with no
  // "(outbound ...)" part.
  auto refuse = [&](const std::string& what, const std::string& tag) {
    return fail(errorf("the proxy engine %s cannot honour %s%s; refusing to carry traffic without it",
                       engine.str(), what, tag.empty() ? "" : sformat(" (outbound %q)", tag)));
  };
  if (auto routing = config.find("routing"); routing != config.end() && routing->is_object()) {
    if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
      for (auto& rule : *rules) {
        if (!rule.is_object()) continue;
        // A rule that already has a "type" keeps it; only rules without one get "field".
        if (!rule.contains("type")) rule["type"] = "field";
        if (auto ips = rule.find("ip"); ips != rule.end() && ips->is_array()) {
          json expanded = json::array();
          for (const auto& ip : *ips) {
            if (ip.is_string() && ip.get<std::string>() == "geoip:private") {
              for (const auto& n : privateNetworks()) expanded.push_back(n);
            } else {
              expanded.push_back(ip);
            }
          }
          *ips = std::move(expanded);
        }
      }
    }
  }
  if (auto outbounds = config.find("outbounds"); outbounds != config.end() && outbounds->is_array()) {
    for (auto& out : *outbounds) {
      if (!out.is_object()) continue;
      // A missing or non-string tag becomes empty.
      const std::string tag = out.value("tag", json()).is_string() ? out["tag"].get<std::string>() : "";
      if (auto stream = out.find("streamSettings"); stream != out.end() && stream->is_object()) {
        if (auto sec = stream->find("security"); sec != stream->end()) {
          // A non-string value is compared as its JSON text, so true becomes "true" and is
          // refused.
          const std::string security = sec->is_string() ? sec->get<std::string>() : sec->dump();
          if (!v2ray4Honours(security)) return refuse(sformat("%q security", security), tag);
        }
        // "raw" is renamed to "tcp", and rawSettings replaces any existing tcpSettings.
        if (auto net = stream->find("network"); net != stream->end() && *net == "raw") *net = "tcp";
        if (auto raw = stream->find("rawSettings"); raw != stream->end()) {
          (*stream)["tcpSettings"] = *raw;
          stream->erase("rawSettings");
        }
      }
      // Flows are checked only under settings.vnext[].users[]; outbounds without vnext skip the
      // check.
      const auto settings = out.find("settings");
      if (settings == out.end() || !settings->is_object()) continue;
      const auto vnext = settings->find("vnext");
      if (vnext == settings->end() || !vnext->is_array()) continue;
      for (const auto& server : *vnext) {
        if (!server.is_object() || !server.contains("users") || !server["users"].is_array()) continue;
        for (const auto& user : server["users"]) {
          if (!user.is_object() || !user.contains("flow") || !user["flow"].is_string()) continue;
          // Every flow is an XTLS one, and this engine ignores them all.
          const std::string flow = user["flow"].get<std::string>();
          // The first user with a flow other than "" or "none" refuses the whole configuration.
          if (!flow.empty() && flow != "none") return refuse(sformat("the %q flow", flow), tag);
        }
      }
    }
  }
  return {};
}

// A matching key whose string has at least 6 characters is collected. Any other value is searched
// further, so shorter ids are skipped and duplicates are kept for the caller to remove.
void collectIds(const json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if ((k == "id" || k == "password") && v.is_string() && v.get<std::string>().size() >= 6) {
        out.push_back(v.get<std::string>());
      } else {
        collectIds(v, out);
      }
    }
  } else if (j.is_array()) {
    for (const auto& v : j) collectIds(v, out);
  }
}

}  // namespace

Result<EngineIdentity> identifyEngine(std::string_view output) {
  // Without a newline, npos makes the whole output the first line.
  const auto eol = output.find('\n');
  const std::string first(output.substr(0, eol));
  const auto space = first.find(' ');
  EngineIdentity id;
  if (space != std::string::npos) {
    id.name = first.substr(0, space);
    const auto end = first.find(' ', space + 1);
    // The version is the second space-separated word. For example, "V2Ray 4.34.0 (...)" gives the
    // name "V2Ray" and the version "4.34.0". A line without a space leaves both empty, so it is
    // refused below.
    id.version = first.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
  }
  if (id.name == "Xray" && !id.version.empty()) {
    id.dialect = EngineDialect::Xray;
    return id;
  }
  // Only major version 4 is accepted; "V2Ray 5.1" falls through to the error.
  if (id.name == "V2Ray" && id.version.starts_with("4.")) {
    id.dialect = EngineDialect::V2Ray4;
    return id;
  }
  return fail(errorf("unsupported proxy engine %q", first));
}

Result<json> configForEngine(const EngineIdentity& engine, json config) {
  if (!config.is_object()) return fail("the configuration is not a JSON object");
  if (engine.dialect == EngineDialect::V2Ray4) {
    // Xray configurations skip this step and change only in their log section.
    if (auto r = toV2Ray4(engine, config); !r) return fail(r.error());
  }
  // The access log and the start-up line on the engine's output, whatever
  // level the configuration chose: the runner reads both.
  config["log"] = json{{"access", ""}, {"error", ""}, {"loglevel", "warning"}};
  return config;
}

std::vector<std::string> configSecrets(const json& config) {
  std::vector<std::string> ids;
  collectIds(config, ids);
  // Sorting brings duplicates together so unique can drop them; the result comes back sorted.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace velmora::vpnmanager
