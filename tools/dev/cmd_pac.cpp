// The PAC script the client would generate for a set of domains.
#include <charconv>
#include <ostream>

#include "dev/dev_command.h"
#include "vpnmanager/pac.h"

namespace velmora::dev {
namespace {

// Holds the pac command's name, usage and help once, so usageError and the registration at the end
// use the same text; run is null here and runPac is supplied when registering.
const Command kPac{
    "pac", "--port N [DOMAIN]...",
    "prints the PAC script that sends the DOMAINs to the local SOCKS port N (no final line feed)", nullptr};

Result<void> runPac(const std::vector<std::string>& args, Io& io) {
  int port = -1;
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Both "--port" and "-port" are accepted, and a later port option replaces an earlier one.
    if (args[i] == "--port" || args[i] == "-port") {
      if (i + 1 >= args.size()) return fail(usageError(kPac));
      const std::string& v = args[++i];
      int p = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
      // The value must be a whole number from 1 to 65535; "0", "70000" and "80x" are all rejected.
      if (ec != std::errc() || end != v.data() + v.size() || p < 1 || p > 65535) {
        return fail("invalid port \"" + v + "\": want 1 to 65535");
      }
      port = p;
    } else {
      // Every other argument, even one starting with '-', is taken as a domain, in the order
      // given.
      domains.push_back(args[i]);
    }
  }
  // -1 means no port was given, since a valid port is at least 1.
  if (port < 0) return fail(usageError(kPac));
  io.out << vpnmanager::generatePacFileContent(domains, port);
  return {};
}

Registrar pacCmd({kPac.name, kPac.usage, kPac.help, runPac});

}  // namespace
}  // namespace velmora::dev
