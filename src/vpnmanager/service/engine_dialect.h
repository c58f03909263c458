#pragma once
// What the installed proxy engine is, and the configuration as that engine
// reads it. The configuration we send is written for an Xray-compatible
// engine; a V2Ray 4 engine reads an older dialect and silently ignores what
// it does not know, REALITY and the vision flow included, so a configuration
// that relies on those is refused rather than run without them.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::vpnmanager {

enum class EngineDialect { Xray, V2Ray4 };

struct EngineIdentity {
  std::string name;     // "Xray", "V2Ray"
  std::string version;  // "4.34.0"
  EngineDialect dialect = EngineDialect::Xray;

  std::string str() const { return name + " " + version; }
};

// From the first line of the engine's "-version" output.
Result<EngineIdentity> identifyEngine(std::string_view versionOutput);

// The configuration as `engine` must receive it: the engine's dialect, and
// the log settings the runner relies on (the access log and the start-up
// line on the engine's output). Fails when the engine cannot honour the
// security the configuration asks for.
Result<nlohmann::ordered_json> configForEngine(const EngineIdentity& engine, nlohmann::ordered_json config);

// Every VLESS/VMess user identifier in the configuration: the engine's own
// messages may quote them, and they are secrets.
std::vector<std::string> configSecrets(const nlohmann::ordered_json& config);

}  // namespace velmora::vpnmanager
