/*
 * Finds free loopback ports by trying to bind and listen on each one in turn. The probing acceptor
 * closes as soon as tryListen returns, so the port is free again for the engine.
 */
#include "vpnmanager/ports.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/format.h"
#include "base/log.h"

namespace velmora::vpnmanager {
namespace {

Result<void> tryListen(asio::io_context& io, int port) {
  const auto where = sformat("listen tcp 127.0.0.1:%d", port);
  // Out-of-range numbers are refused before any socket is made, since the cast to unsigned short
  // below would wrap them.
  if (port < 0 || port > 65535) return fail(sformat("%s: invalid port", where));
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return fail(sformat("%s: socket: %s", where, ec.message()));
  // As the engine's own listener will: a port whose old connections linger
  // in TIME_WAIT is free for it.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return fail(sformat("%s: bind: %s", where, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(sformat("%s: listen: %s", where, ec.message()));
  return {};
}

}  // namespace

Result<std::vector<int>> GetFindFreePorts(int start, int end, int count) {
  asio::io_context io;
  std::vector<int> ports;
  // Stops after `count` successes; a busy port is logged and skipped. Example: start 10800, end
  // 10803, count 2, with 10800 taken, gives [10801, 10802]. A count of zero or less returns an
  // empty list.
  for (int port = start; port <= end && static_cast<int>(ports.size()) < count; ++port) {
    if (auto r = tryListen(io, port); !r) {
      logging::info("GetFindFreePorts", r.error());
      continue;
    }
    ports.push_back(port);
  }
  if (static_cast<int>(ports.size()) < count) {
    return fail(sformat("only %d free ports found, %d required", ports.size(), count));
  }
  return ports;
}

}  // namespace velmora::vpnmanager
