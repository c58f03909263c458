#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/run_client.h"
#include "app/version.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "deploy/deploy_config.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "grpcserver/host.h"
#include "grpcserver/workers.h"
#include "locale/locale.h"
#include "mesh/node/node.h"
#include "platform/child_process.h"
#include "platform/descriptor_limit.h"
#include "platform/mesh_firewall.h"
#include "platform/platform.h"
#include "platform/service_files.h"
#include "platform/tunnel_device.h"
#include "vpnmanager/awg/tunnel.h"
#include "vpnmanager/service/engine_runner.h"
#include "vpnmanager/service/socks_tun.h"

using namespace velmora;

namespace {

// Where an installed copy keeps its deployment settings when none lie beside
// the executable. The Windows installer puts them beside it.
#ifdef _WIN32
constexpr const char* kSystemDeployDir = "";
#else
constexpr const char* kSystemDeployDir = "/etc/velmora";
#endif

// Asks the running service to restart. A service that is not running shows
// up as a failed call, which is logged and otherwise silent.
void restartRunningServer(int port, std::vector<std::string> tokenFiles) {
  auto client = grpcclient::connectLocalService(port, std::move(tokenFiles));
  if (!client) {
    logging::error("Fail:", client.error());
    std::printf("There is no running server\n");
    return;
  }
  if (auto r = (*client)->RestartServer(Context::background()); !r) {
    logging::error("could not restart server:", r.error());
  }
  (*client)->close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<app::FlagSpec> specs = {
      {"server", "run server"}, {"restart", "restart running server"}, {"version", "print version"}};
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  std::string program = argc > 0 ? argv[0] : "velmora";
  auto flags = app::parseFlags(specs, args);
  if (flags.outcome == app::FlagParse::Outcome::Help) {
    std::cerr << app::usageText(program, specs);
    return 0;
  }
  if (flags.outcome == app::FlagParse::Outcome::Error) {
    std::cerr << flags.error << "\n" << app::usageText(program, specs);
    return 2;
  }
  // Flags end at the first other argument, so "x --server" parses as the
  // client with a stray argument; started with the service's rights, that
  // would show root's client. Whatever names the server flag is the service
  // exactly as the elevation's rule names it, or nothing.
  if (app::namesFlag(args, "server") && (!flags.values["server"] || !flags.rest.empty())) {
    std::string given;
    for (const auto& a : args) given += sformat(" %q", a);
    std::fprintf(stderr, "velmora: the service takes no other arguments (given:%s)\n", given.c_str());
    return 2;
  }
  logging::setLevel(logging::Level::Panic);

  if (flags.values["version"]) {
    std::printf("Velmora version: %s\n", app::kVersion);
    return 0;
  }

  platform::Platform plat = platform::makeNativePlatform();
  // Children (and the locale detection) learn the platform from here.
  if (const char* goos = std::getenv(locale::kPlatformEnv); !goos || !*goos) {
    if (auto r = plat.system->setEnv(locale::kPlatformEnv, plat.system->platformName()); !r) {
      logging::error("could not record the platform name: ", r.error());
    }
  }
  std::string exeDir;
  if (auto exe = plat.system->executablePath()) exeDir = pathToUTF8(pathFromUTF8(*exe).parent_path());
  auto cfg = deploy::load(exeDir, kSystemDeployDir);
  if (!cfg) {
    // Said plainly: the levelled logger writes nothing at its threshold.
    std::fprintf(stderr, "velmora: deployment settings: %s\n", cfg.error().message().c_str());
    return 1;
  }
  const int port = cfg->ServicePort;
  const std::string tokenFolder =
      cfg->ServiceTokenFolder.empty() ? platform::adminTokenFolder() : cfg->ServiceTokenFolder;

  if (flags.values["server"]) {
    logging::info("Running as server");
    if (auto lim = platform::raiseDescriptorLimit()) {
      logging::infof("Descriptor limit: %d", *lim);
    } else {
      logging::warning("could not raise the descriptor limit:", lim.error());
    }
    grpcserver::HostOptions opts;
    opts.platform = plat;
    opts.args = all;
    opts.tokenFolder = tokenFolder;
    opts.workers = grpcserver::unavailableWorkers();
    platform::TunnelPlatformOptions tunnelOpts;
    tunnelOpts.wireGuardPath = cfg->WireGuardPath;
    tunnelOpts.uapiSocketDir = cfg->WireGuardSocketDir;
    auto tunnelPlatform = platform::makeNativeTunnelPlatform(tunnelOpts);
    // What a killed predecessor left behind goes before anything new comes.
    tunnelPlatform.net->CleanupStale();
    auto meshFirewall = platform::makeNativeMeshFirewall();
    if (auto r = meshFirewall->remove(); !r) logging::error("stale mesh adapter filter:", r.error());
    auto routes = std::make_shared<awg::Routes>(tunnelPlatform.net);
    opts.workers.ConnectAmneziaWireGuard =
        awg::tunnelWorker(std::make_shared<awg::Tunnel>(tunnelPlatform, routes));
    // The engine and the mesh node are child processes; the launcher ends
    // them with the service, however it ends.
    auto launcher = platform::makeNativeChildLauncher();
    vpnmanager::ForwarderLimits limits;
    limits.maxRelays = static_cast<std::size_t>(cfg->SocksTun.MaxRelays);
    limits.maxUdpSessions = static_cast<std::size_t>(cfg->SocksTun.MaxUdpSessions);
    limits.relayIdle = std::chrono::seconds(cfg->SocksTun.RelayIdleSeconds);
    auto socksTun = std::make_shared<vpnmanager::SocksTun>(
        vpnmanager::SocksTunPlatform{tunnelPlatform.tun, tunnelPlatform.adapterCommands, tunnelPlatform.net},
        routes, limits);
    vpnmanager::EngineRunner::Options engineOpts;
    engineOpts.enginePath = cfg->EnginePath;
    engineOpts.user = cfg->EngineUser;
    engineOpts.addressEchoHost = cfg->AddressEchoHost;
    opts.workers.StartEngine =
        vpnmanager::engineWorker(std::make_shared<vpnmanager::EngineRunner>(launcher, engineOpts, socksTun));
    mesh::NodeSettings meshOpts;
    meshOpts.nodePath = cfg->MeshNodePath;
    meshOpts.socketDir = cfg->MeshSocketDir;
    meshOpts.peerHosts = cfg->MeshPeerHosts;
    meshOpts.serverNames = cfg->MeshPeerServerNames;
    meshOpts.password = cfg->MeshPeerPassword;
    meshOpts.allowedIPs = cfg->MeshBackendNodes;
    meshOpts.firewall = meshFirewall;
    meshOpts.resolvers = {cfg->MeshDnsServers, cfg->PublicResolvers};
    auto meshWorkers = mesh::meshWorkers(launcher, meshOpts);
    opts.workers.NewNode = meshWorkers.NewNode;
    opts.workers.StartNode = meshWorkers.StartNode;
    grpcserver::RunServer(port, opts);
    return 0;
  }
  if (flags.values["restart"]) {
    restartRunningServer(
        port, grpcclient::localServiceTokenFiles(plat.system->userConfigDir().value_or(""), tokenFolder));
    return 0;
  }
  return app::runClient(
      {plat, std::make_shared<const deploy::DeploymentConfig>(*cfg), tokenFolder, argc, argv});
}
