// velmora-scripted-service: the real service host (the protocol, the token,
// restart and signals of `velmora --server`) with scripted workers in place
// of the tunnel, the proxy engine and the mesh node, for client tests and
// demos that must not touch the machine's network.
//
// Started the way the client starts the service, through the deployment's
// ServiceLauncher: `velmora-scripted-service <velmora> --server`;
// the arguments are ignored. The port comes from the deployment settings
// (VELMORA_DEPLOY). The script is the JSON file named by VELMORA_SCRIPT,
// read again whenever a worker starts; every key is optional:
//   "awg":    {"on_after_ms": n}   report "awg-on" after n ms (-1: never)
//   "engine": {"on_after_ms": n, "domains": [...], "domain_every_ms": m}
//             report "on" after n ms (-1: never), then one captured domain
//             every m ms
//   "mesh":   {"up": bool}         what the node's peers report
//   "log":    path                 one line per worker started
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "deploy/deploy_config.h"
#include "grpcserver/host.h"
#include "grpcserver/workers.h"
#include "platform/platform.h"
#include "platform/service_files.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

json script() {
  const char* path = std::getenv("VELMORA_SCRIPT");
  if (!path || !*path) return json::object();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

void note(const json& s, const std::string& line) {
  if (!s.contains("log") || !s["log"].is_string()) return;
  std::ofstream(s["log"].get<std::string>(), std::ios::app) << line << "\n";
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
  return out;
}

class ScriptedNode final : public model::MeshNode {
public:
  std::vector<model::MeshPeerInfo> GetPeers() override {
    bool up = script().value("mesh", json::object()).value("up", false);
    return {{"tls://127.0.0.1:1", up}};
  }
};

grpcserver::Workers scriptedWorkers() {
  grpcserver::Workers w;
  w.ConnectAmneziaWireGuard = [](const Context& ctx, const model::AWGTunnelRequest& req,
                                 Chan<std::string>& vpnState) {
    json s = script();
    note(s, sformat("awg server=%s exclude4=%s", req.serverIPv4, joined(req.excludeCidrIPv4)));
    int on = s.value("awg", json::object()).value("on_after_ms", 100);
    if (on >= 0 && !ctx.waitFor(std::chrono::milliseconds(on))) vpnState.send("awg-on", ctx);
    ctx.wait();
    note(s, "awg end");
  };
  w.StartEngine = [](const Context& ctx, const model::EngineRequest& req, Chan<std::string>& state,
                     Chan<std::string>& domains) -> Result<void> {
    json s = script();
    note(s, sformat("engine port=%d tun=%t collect=%t", req.port, req.withSocksTun, req.collectDomains));
    json e = s.value("engine", json::object());
    int on = e.value("on_after_ms", 100);
    if (on < 0 || ctx.waitFor(std::chrono::milliseconds(on)) || !state.send("on", ctx)) {
      ctx.wait();
      return {};
    }
    auto every = std::chrono::milliseconds(e.value("domain_every_ms", 50));
    for (const auto& d : e.value("domains", json::array())) {
      if (ctx.waitFor(every)) break;
      if (d.is_string()) domains.send(d.get<std::string>(), ctx);
    }
    ctx.wait();
    note(s, sformat("engine end port=%d", req.port));
    return {};
  };
  w.NewNode = [] { return std::make_shared<ScriptedNode>(); };
  w.StartNode = [](const Context& ctx, const std::shared_ptr<model::MeshNode>&) -> Result<void> {
    ctx.wait();
    return {};
  };
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  logging::setLevel(logging::Level::Panic);
  auto plat = platform::makeNativePlatform();
  std::string exeDir;
  if (auto exe = plat.system->executablePath()) exeDir = std::filesystem::path(*exe).parent_path().string();
  auto cfg = deploy::load(exeDir);
  if (!cfg) {
    std::cerr << "velmora-scripted-service: " << cfg.error().message() << "\n";
    return 1;
  }
  grpcserver::HostOptions opts;
  opts.platform = plat;
  opts.args.assign(argv, argv + argc);
  // Used only when no token was handed over on standard input.
  opts.tokenFolder = cfg->ServiceTokenFolder.empty() ? platform::adminTokenFolder() : cfg->ServiceTokenFolder;
  opts.workers = scriptedWorkers();
  grpcserver::RunServer(cfg->ServicePort, opts);
  return 0;
}
