// Backend access from the command line: which backend host selection picks,
// and every REST call through the same routes the client uses. The first
// stop when a user "cannot reach the backend".
#include <cstdlib>
#include <ostream>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/format.h"
#include "client/reg_device.h"
#include "deploy/deploy_config.h"
#include "dev/dev_command.h"
#include "platform/platform.h"
#include "settings/velmora_settings.h"

namespace velmora::dev {
namespace {

using ojson = nlohmann::ordered_json;

// std::stoi throws on text that isn't a number or that overflows, and the catch turns that into
// the same error. Leftover characters are rejected through `used`: "80x" stops after 2 of 3
// characters and fails. Unlike the engine command's parser, 0 is accepted here.
Result<int> parsePort(const std::string& text) {
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size() && v >= 0 && v <= 65535) return v;
  } catch (...) {
  }
  return fail(sformat("invalid port %q", text));
}

// proxyPort stays 0 unless --proxy-port is given. runApi passes it on as the settings'
// FreeProxyPort.
struct ApiArgs {
  std::vector<std::string> positional;
  std::string token;
  bool ygg = false;
  int proxyPort = 0;
  std::string regdev;
};

// Because the environment is read before the flags, a --token on the command line replaces
// VELMORA_TOKEN.
Result<ApiArgs> parseApiArgs(const std::vector<std::string>& args) {
  ApiArgs a;
  // A token can also come from the environment, out of the process list.
  if (const char* t = std::getenv("VELMORA_TOKEN")) a.token = t;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& s = args[i];
    // Moves i past the flag's value, so a value that starts with "--" is taken as a value and not
    // as an unknown option.
    auto value = [&](const char* flag) -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(sformat("%s needs a value", flag));
      return args[++i];
    };
    if (s == "--ygg") {
      a.ygg = true;
    } else if (s == "--token" || s == "--regdev" || s == "--proxy-port") {
      auto v = value(s.c_str());
      if (!v) return fail(v.error());
      if (s == "--token") a.token = *v;
      if (s == "--regdev") a.regdev = *v;
      if (s == "--proxy-port") {
        auto p = parsePort(*v);
        if (!p) return fail(p.error());
        a.proxyPort = *p;
      }
    } else if (s.rfind("--", 0) == 0) {
      return fail(sformat("unknown option %q", s));
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

Result<void> runApi(const ApiArgs& a, const deploy::DeploymentConfig& cfg, std::ostream& out) {
  const auto& p = a.positional;
  if (p.empty()) return fail("missing operation");
  const std::string& op = p[0];
  // The count includes the operation word itself: arity(1) means the operation takes no arguments,
  // and arity(2) means exactly one, as in "search QUERY".
  auto arity = [&](std::size_t n) -> Result<void> {
    if (p.size() != n) return fail(sformat("%s: wrong number of arguments", op));
    return {};
  };
  settings::VelmoraSettings s;
  s.FreeProxyPort = a.proxyPort;
  auto api = api::NewVelmoraAPI(api::backendSettings(cfg), s);
  ojson j;
  if (op == "register") {
    if (auto r = arity(1); !r) return r;
    // The hash is made as the client makes it, with the deployment's key;
    // without --regdev this machine's own description is registered.
    const std::string key = cfg.RegistrationHashKey;
    std::string regdev = a.regdev;
    if (regdev.empty()) {
      auto system = platform::makeNativePlatform().system;
      auto dev = client::getRegDev(*system, key);
      if (dev.err) return fail(errorf("device description: %w", *dev.err));
      regdev = dev.regDev;
    }
    auto r = api->RegTrhoghAPI(regdev, client::generateHash(regdev, key), a.ygg);
    if (r.err) return fail(*r.err);
    j = {{"token", r.value.token}, {"pin", r.value.pin}};
  } else if (op == "device-info") {
    if (auto r = arity(1); !r) return r;
    auto r = api->GetDeviceInfo(a.token, a.ygg);
    if (r.err) return fail(*r.err);
    j = {{"customer", {{"id", r.value.customer.id}, {"first_name", r.value.customer.first_name}}},
         {"pin", r.value.pin}};
  } else if (op == "servers") {
    if (auto r = arity(1); !r) return r;
    auto r = api->GetAWGTunnels(a.token, a.ygg);
    if (r.err) return fail(*r.err);
    // Parsed with exceptions turned off, so text from the backend that is not valid JSON does not
    // throw here.
    j = ojson::parse(r.value, nullptr, false);
  } else if (op == "updates") {
    if (auto r = arity(1); !r) return r;
    auto r = api->GetUpdates(a.token, a.ygg);
    if (r.err) return fail(*r.err);
    j = {{"version", r.value.version}, {"url", r.value.url}};
  } else if (op == "search") {
    if (auto r = arity(2); !r) return r;
    auto r = api->SearchDomainCollection(a.token, a.ygg, p[1]);
    if (!r) return fail(r.error());
    j = {{"results", ojson::array()}};
    for (const auto& c : *r) j["results"].push_back(model::toJSON(c));
  } else if (op == "ru-cidr") {
    if (auto r = arity(2); !r) return r;
    // Any word other than v4 or v6 fails before a call is made. The result map is then copied into
    // a JSON object with one key per entry.
    if (p[1] != "v4" && p[1] != "v6") return fail("ru-cidr takes v4 or v6");
    auto r = p[1] == "v4" ? api->GetRuCidrIPv4(a.token, a.ygg) : api->GetRuCidrIPv6(a.token, a.ygg);
    if (!r) return fail(r.error());
    j = ojson::object();
    for (const auto& [k, v] : *r) j[k] = v;
  } else if (op == "delete-device") {
    if (auto r = arity(1); !r) return r;
    if (auto r = api->DeleteDevice(a.token, a.ygg); !r) return fail(r.error());
    j = {{"deleted", true}};
  } else {
    return fail(sformat("unknown operation %q", op));
  }
  out << j.dump(2) << "\n";
  return {};
}

Registrar backendSelectCmd(
    {"backend-select", "[--proxy-port N]",
     "checks the backend candidates in order and prints the base URL that backend selection picks",
     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
       int port = 0;
       // Accepts either no arguments or exactly the pair "--proxy-port N"; any other form prints
       // the usage.
       if (args.size() == 2 && args[0] == "--proxy-port") {
         auto p = parsePort(args[1]);
         if (!p) return fail(p.error());
         port = *p;
       } else if (!args.empty()) {
         return fail("usage: velmora-dev backend-select [--proxy-port N]");
       }
       io.out << api::findBackend(api::backendSettings(io.deploy), port) << "\n";
       return {};
     }});

Registrar apiCmd({"api",
                  "register [--regdev TEXT]|device-info|servers|updates|search QUERY|ru-cidr "
                  "v4|ru-cidr v6|delete-device "
                  "[--token T] [--ygg] [--proxy-port N]",
                  "selects the backend and performs one REST call through the mesh, DNS-over-TLS and proxy "
                  "routes, printing "
                  "its result as JSON (the token may also come from VELMORA_TOKEN)",
                  [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                    auto a = parseApiArgs(args);
                    // Errors from argument parsing are prefixed with "api: " so they can be told
                    // apart from errors of the REST call.
                    if (!a) return fail(errorf("api: %w", a.error()));
                    return runApi(*a, io.deploy, io.out);
                  }});

}  // namespace
}  // namespace velmora::dev
