// Foundation subcommands: formatting and the effective deployment settings.
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "deploy/deploy_config.h"
#include "dev/dev_command.h"

namespace velmora::dev {
namespace {

Registrar quoteCmd({"quote", "TEXT", "prints TEXT as %q and as %#q, one per line",
                    [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                      // Needs exactly one argument; text with spaces has to be quoted by the shell
                      // as one word.
                      if (args.size() != 1) return fail("usage: velmora-dev quote TEXT");
                      io.out << sformat("%q", args[0]) << "\n" << sformat("%#q", args[0]) << "\n";
                      return {};
                    }});

Registrar deployCmd({"deploy-config", "",
                     "prints the effective deployment settings as JSON, secrets masked",
                     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                       if (!args.empty()) return fail("usage: velmora-dev deploy-config");
                       // ordered_json keeps the keys in the order they are set, so the output
                       // lists the settings in this fixed order.
                       const auto* c = &io.deploy;
                       nlohmann::ordered_json j;
                       j["ServiceHost"] = c->ServiceHost;
                       j["ServicePort"] = c->ServicePort;
                       j["ServiceTokenFolder"] = c->ServiceTokenFolder;
                       j["BackendHosts"] = c->BackendHosts;
                       j["BackendDiscoveryDomain"] = c->BackendDiscoveryDomain;
                       j["MeshBackendHost"] = c->MeshBackendHost;
                       j["MeshDnsServers"] = c->MeshDnsServers;
                       j["PublicResolvers"] = c->PublicResolvers;
                       nlohmann::ordered_json dots = nlohmann::ordered_json::array();
                       // Each DoT endpoint becomes its own object with address and serverName.
                       for (const auto& d : c->DotEndpoints) {
                         dots.push_back({{"address", d.address}, {"serverName", d.serverName}});
                       }
                       j["DotEndpoints"] = dots;
                       j["AddressEchoHost"] = c->AddressEchoHost;
                       j["MeshPeerHosts"] = c->MeshPeerHosts;
                       j["EnginePath"] = c->EnginePath;
                       j["MeshNodePath"] = c->MeshNodePath;
                       j["MeshSocketDir"] = c->MeshSocketDir;
                       j["WireGuardPath"] = c->WireGuardPath;
                       // The three secret fields always print the fixed text "(set)", whatever
                       // they hold, so their values never reach the output.
                       const char* masked = "(set)";
                       j["RegistrationHashKey"] = masked;
                       j["SettingsPassphrase"] = masked;
                       j["MeshPeerPassword"] = masked;
                       io.out << j.dump(2) << "\n";
                       return {};
                     }});

}  // namespace
}  // namespace velmora::dev
