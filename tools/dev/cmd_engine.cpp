// Engine configuration subcommands: adapt a backend configuration for one
// connection, and build the backend-access configuration.
#include <istream>
#include <map>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "client/core.h"
#include "dev/dev_command.h"
#include "vpnmanager/engine_config.h"

namespace velmora::dev {
namespace {

// Accepts only 1 to 65535 with nothing after the digits. A bad value throws out_of_range on
// purpose, so that one catch reports it together with stoi's own failures. For example, "0" and
// "8080 " both fail.
Result<int> parsePort(const std::string& text) {
  try {
    size_t used = 0;
    int n = std::stoi(text, &used);
    if (used != text.size() || n < 1 || n > 65535) throw std::out_of_range(text);
    return n;
  } catch (const std::exception&) {
    return fail(sformat("invalid port %q", text));
  }
}

Registrar adaptCmd({"adapt-config",
                    "--port N --server IPV4 [--socks-tun] [--domain D]... [--ex4 CIDR]... [--ex6 CIDR]...",
                    "reads a backend engine configuration on stdin and prints it adapted for one connection",
                    [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                      const char* usage =
                          "usage: velmora-dev adapt-config --port N --server IPV4 [--socks-tun] [--domain "
                          "D]... [--ex4 CIDR]... "
                          "[--ex6 CIDR]...";
                      int port = 0;
                      std::string server;
                      bool socksTun = false;
                      std::vector<std::string> domains, ex4, ex6;
                      for (size_t i = 0; i < args.size(); ++i) {
                        const auto& a = args[i];
                        // --socks-tun is the only flag without a value, so it is handled before
                        // the next argument is taken as a value.
                        if (a == "--socks-tun") {
                          socksTun = true;
                          continue;
                        }
                        if (i + 1 >= args.size()) return fail(usage);
                        const auto& v = args[++i];
                        if (a == "--port") {
                          auto p = parsePort(v);
                          if (!p) return fail(p.error());
                          port = *p;
                        } else if (a == "--server") {
                          server = v;
                        } else if (a == "--domain") {
                          domains.push_back(v);
                        } else if (a == "--ex4") {
                          ex4.push_back(v);
                        } else if (a == "--ex6") {
                          ex6.push_back(v);
                        } else {
                          return fail(usage);
                        }
                      }
                      // parsePort never returns 0, so a port of 0 here means --port was not given.
                      if (port == 0 || server.empty()) return fail(usage);
                      std::stringstream ss;
                      // Reads all of stdin before parsing, so the configuration must be complete
                      // when the input closes.
                      ss << io.in.rdbuf();
                      auto src = model::parseEngineConfig(ss.str());
                      if (!src) return fail(src.error());
                      auto adapted = vpnmanager::AdaptEngineConfig(*src, client::connectSettings(io.deploy).engine, port,
                                                                   server, socksTun, domains, ex4, ex6);
                      if (!adapted) return fail(adapted.error());
                      io.out << adapted->Dump() << "\n";
                      return {};
                    }});

Registrar freeProxyCmd({"free-proxy-config", "--port N [CC=IPV4]...",
                        "prints the backend-access engine configuration for the given country servers",
                        [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                          const char* usage = "usage: velmora-dev free-proxy-config --port N [CC=IPV4]...";
                          // --port N has to come first; every later argument is a server entry.
                          if (args.size() < 2 || args[0] != "--port") return fail(usage);
                          auto port = parsePort(args[1]);
                          if (!port) return fail(port.error());
                          std::map<std::string, std::string> servers;
                          for (size_t i = 2; i < args.size(); ++i) {
                            auto eq = args[i].find('=');
                            if (eq == std::string::npos || eq == 0) return fail(usage);
                            servers[args[i].substr(0, eq)] = args[i].substr(eq + 1);
                          }
                          io.out << vpnmanager::GetFreeProxyConfig(servers, *port, client::freeProxySettings(io.deploy)).Dump()
                                 << "\n";
                          return {};
                        }});

}  // namespace
}  // namespace velmora::dev
