#pragma once
// Blocking network steps with deadlines and cancellation, written over Asio
// so the transports stay portable: TCP and UDP dials, a TLS client handshake
// verified against our root pool, and whole-message reads and writes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api::netio {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Runs `start` (which begins one async operation and calls `complete` with
// its result) on `io` until it completes. When `deadline` passes or `ctx`
// ends first, `abort` is called (it must make the operation finish) and the
// deadline's or context's error is returned instead of the operation's.
Result<void> runOp(asio::io_context& io, const Context& ctx, std::optional<Clock::time_point> deadline,
                   const std::function<void()>& abort,
                   const std::function<void(std::function<void(const asio::error_code&)> complete)>& start);

// Connects a TCP socket (family of `ep`) within `timeout` (zero: none).
// Errors read "dial tcp ADDR: connect: …".
Result<void> dialTcp(tcp::socket& sock, const Context& ctx, const tcp::endpoint& ep, Clock::duration timeout);

// A TLS client stream owning its io_context, so it can be handed around.
struct TlsConn {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
  std::string remote;  // "ip:port", for messages
};

// TLS 1.2+ client context that verifies the chain against the root pool and
// the peer's name (DNS name or IP address) against `serverName`.
Result<void> configureTls(asio::ssl::context& tls, const RootStore& roots);
Result<void> prepareTlsStream(asio::ssl::stream<tcp::socket>& s, const std::string& serverName);

// Writes all of `data` / reads exactly n bytes until the deadline.
Result<void> writeAll(asio::io_context& io, asio::ssl::stream<tcp::socket>& s, const Context& ctx,
                      Clock::time_point deadline, const std::string& data);
Result<std::string> readExactly(asio::io_context& io, asio::ssl::stream<tcp::socket>& s, const Context& ctx,
                                Clock::time_point deadline, std::size_t n);

}  // namespace velmora::api::netio
