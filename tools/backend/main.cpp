// velmora-backend: the loopback backend for tests, development and the demo.
//
//   velmora-backend --listen HOST:PORT... --fixture FILE --ca-dir DIR
//                   [--name NAME]... [--pin-delay MS] [--log FILE] [--dns HOST:PORT]
//
// Serves the backend's REST interface over HTTPS on each HOST:PORT (port 0
// picks one; several --listen share one backend, as a public and a private
// front of the same service do) with a certificate for every HOST and NAME,
// issued by the authority kept in DIR ("ca.pem", made there when missing;
// point the deployment's ExtraRootCAFile at it). Answers come from the
// fixture file (see backend/backend.h). With --dns it also answers A queries
// from the fixture's "dns" table over UDP and TCP. Prints "https HOST:PORT"
// per listener (and "dns HOST:PORT") once listening; runs until interrupted
// or terminated.
#include <asio.hpp>
#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/https_server.h"
#include "backend/pki.h"

using namespace velmora::backendkit;

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPort> parseHostPort(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  HostPort hp;
  hp.host = s.substr(0, colon);
  if (hp.host.size() > 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data() + colon + 1, s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port > 65535) return std::nullopt;
  hp.port = static_cast<std::uint16_t>(port);
  return hp;
}

int usage() {
  std::cerr << "usage: velmora-backend --listen HOST:PORT... --fixture FILE --ca-dir DIR [--name NAME]... "
               "[--pin-delay MS] [--log FILE] [--dns HOST:PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<HostPort> listen;
  std::optional<HostPort> dns;
  std::string caDir;
  std::vector<std::string> names;
  LoopbackBackend::Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    if (a == "--listen") {
      auto hp = parseHostPort(v);
      if (!hp) return usage();
      listen.push_back(*hp);
    } else if (a == "--dns") {
      if (!(dns = parseHostPort(v))) return usage();
    } else if (a == "--fixture") {
      opts.fixtureFile = v;
    } else if (a == "--ca-dir") {
      caDir = v;
    } else if (a == "--name") {
      names.push_back(v);
    } else if (a == "--log") {
      opts.logFile = v;
    } else if (a == "--pin-delay") {
      int ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
      opts.pinDelayMs = ms;
    } else {
      return usage();
    }
  }
  if (listen.empty() || opts.fixtureFile.empty() || caDir.empty()) return usage();

  auto ca = CertificateAuthority::loadOrCreate(caDir);
  if (!ca) {
    std::cerr << "velmora-backend: " << ca.error().message() << "\n";
    return 1;
  }
  for (auto it = listen.rbegin(); it != listen.rend(); ++it) names.insert(names.begin(), it->host);
  LoopbackBackend backend(opts);
  try {
    const auto cert = ca->issue(names);
    std::vector<std::unique_ptr<HttpsServer>> https;
    for (const auto& l : listen) {
      https.push_back(std::make_unique<HttpsServer>(l.host, l.port, cert,
                                                    [&backend](const HttpRequest& r) { return backend.handle(r); }));
    }
    std::unique_ptr<DnsServer> dnsServer;
    if (dns) dnsServer = std::make_unique<DnsServer>(dns->host, dns->port, [&backend](const DnsQuestion& q) { return backend.dns(q); });
    for (std::size_t i = 0; i < listen.size(); ++i) std::cout << "https " << listen[i].host << ":" << https[i]->port() << "\n";
    if (dnsServer) std::cout << "dns " << dns->host << ":" << dnsServer->port() << "\n";
    std::cout.flush();

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const asio::error_code&, int) {});
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "velmora-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
