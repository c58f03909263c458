// Network subcommands: the two resolvers, the TXT lookup, the free-port scan,
// a fetch through a SOCKS5 proxy and a summary of a server-list document.
#include <charconv>
#include <iterator>
#include <ostream>
#include <sstream>

#include "api/documents.h"
#include "base/context.h"
#include "base/format.h"
#include "dev/dev_command.h"
#include "dnsutils/dnsutils.h"
#include "model/vpnserver.h"
#include "vpnmanager/ports.h"
#include "vpnmanager/service/probe.h"

namespace velmora::dev {
namespace {

// Parses a whole decimal int; from_chars must use up all of text, so "12" and "-3" pass, but
// "12a", " 12", "" and values too large for int fail with a message that names the argument.
Result<int> intArg(const std::string& text, const char* what) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(sformat("invalid %s %q", what, text));
  }
  return v;
}

Registrar dnsCmd({"dns", "--mesh|--public NAME TYPE",
                  "asks the mesh DNS servers or races the public resolvers; one record per line",
                  [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                    // Exactly three arguments are required, and the first must be one of the two
                    // flags.
                    if (args.size() != 3 || (args[0] != "--mesh" && args[0] != "--public")) {
                      return fail("usage: velmora-dev dns --mesh|--public NAME TYPE");
                    }
                    // TYPE is parsed before any lookup, so a bad record type fails without
                    // touching the network.
                    auto type = dnsutils::ParseRecordType(args[2]);
                    if (!type) return fail(type.error());
                    auto ctx = Context::background();
                    // Both resolver lists come from the deployment settings, and both are passed
                    // whichever flag is given.
                    const dnsutils::ResolverSettings r{io.deploy.MeshDnsServers, io.deploy.PublicResolvers};
                    // --mesh goes to GetDNSRecordsYgg and --public to GetDNSRecords; records are
                    // printed as returned, and an empty list prints nothing.
                    auto texts = args[0] == "--mesh" ? dnsutils::GetDNSRecordsYgg(ctx, r, args[1], *type)
                                                     : dnsutils::GetDNSRecords(ctx, r, args[1], *type);
                    if (!texts) return fail(texts.error());
                    for (const auto& t : *texts) io.out << t << "\n";
                    return {};
                  }});

Registrar txtCmd(
    {"txt", "NAME", "prints the first TXT text of NAME from the public resolvers",
     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
       if (args.size() != 1) return fail("usage: velmora-dev txt NAME");
       // The same two resolver lists as in dns are passed, here without a context.
       auto text = dnsutils::GetTXTFromDomain({io.deploy.MeshDnsServers, io.deploy.PublicResolvers}, args[0]);
       if (!text) return fail(text.error());
       io.out << *text << "\n";
       return {};
     }});

Registrar freePortsCmd({"free-ports", "START END COUNT",
                        "prints the first COUNT free loopback TCP ports, one per line",
                        [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                          if (args.size() != 3) return fail("usage: velmora-dev free-ports START END COUNT");
                          // Each number is checked on its own, so the error names the argument
                          // that failed.
                          auto start = intArg(args[0], "START");
                          if (!start) return fail(start.error());
                          auto end = intArg(args[1], "END");
                          if (!end) return fail(end.error());
                          auto count = intArg(args[2], "COUNT");
                          if (!count) return fail(count.error());
                          // The numbers go through as parsed; whether START is below END, or COUNT
                          // is positive, is left to GetFindFreePorts.
                          auto ports = vpnmanager::GetFindFreePorts(*start, *end, *count);
                          if (!ports) return fail(ports.error());
                          for (int p : *ports) io.out << p << "\n";
                          return {};
                        }});

Registrar socksGetCmd({"socks-get", "URL HOST:PORT",
                       "fetches URL through the SOCKS5 proxy at HOST:PORT and prints the body",
                       [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                         if (args.size() != 2) return fail("usage: velmora-dev socks-get URL HOST:PORT");
                         auto body =
                             vpnmanager::GetUrlThroughSocks5Proxy(Context::background(), args[0], args[1]);
                         if (!body) return fail(body.error());
                         // The body is written as received, with no line feed added.
                         io.out << *body;
                         return {};
                       }});

Registrar serverInfoCmd({"server-info", "",
                         "reads a server-list document on standard input; per server one tab-separated line: "
                         "name, host, port, tunnel name, tunnel file name, service name, DNS1, DNS2, vless|-",
                         [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                           if (!args.empty()) return fail("usage: velmora-dev server-info < servers.json");
                           // All of standard input is read to end of file before parsing;
                           // istreambuf_iterator copies raw characters, whitespace included.
                           std::string doc((std::istreambuf_iterator<char>(io.in)),
                                           std::istreambuf_iterator<char>());
                           auto list = api::ParseVPNJSONNew(doc);
                           if (!list) return fail(list.error());
                           // The parser returns a pair, and only its first member, the server
                           // list, is printed.
                           for (const auto& s : list->first) {
                             // Fields come in the order the help text lists; a server with no
                             // Vless configuration prints "-" in the last column.
                             io.out << s->NamePretty() << '\t' << s->Domain() << '\t' << s->port() << '\t'
                                    << s->TunnelName() << '\t' << s->TunnelFileName() << '\t'
                                    << s->TunnelWindowsServiceName() << '\t' << s->DNS1 << '\t' << s->DNS2
                                    << '\t' << (s->Vless ? "vless" : "-") << "\n";
                           }
                           return {};
                         }});

}  // namespace
}  // namespace velmora::dev
