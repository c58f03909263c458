/*
 * Sends one DNS query to one server and returns the raw reply bytes or an error. exchange() checks
 * the address, port and context first, then runs an Exchange, which drives a private io_context on
 * the calling thread. Over UDP it sends one datagram and reads until one carries the query's id.
 * Over TCP it connects, writes the length-prefixed query and reads one length-prefixed reply. A
 * single steady timer bounds each phase, and context cancellation is posted onto the same
 * io_context, so every handler runs on the caller's thread and shares state without locks.
 */
#include "dnsutils/exchange.h"

#include <array>
#include <optional>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/hostport.h"

namespace velmora::dnsutils {

namespace {

Result<asio::ip::address> parseAddress(const std::string& host) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail(sformat("invalid server address %q", host));
  return addr;
}

// Only digits are accepted, at most five of them, so the accumulator cannot overflow before the
// range test: "080" gives 80, "65536" passes the loop and is refused below, and "+53" is refused
// at the sign.
Result<unsigned short> parsePort(const std::string& port) {
  if (port.empty() || port.size() > 5) return fail(sformat("invalid port %q", port));
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(sformat("invalid port %q", port));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return fail(sformat("invalid port %q", port));
  return static_cast<unsigned short>(v);
}

// A reply must hold the 12-byte header and echo the query's id in its first two bytes, big-endian
// (id 0x1234 is bytes 0x12 0x34). It must also have the QR bit, the top bit of byte 2, set, so the
// query itself looped back is not taken for an answer.
bool isResponseTo(const std::uint8_t* d, std::size_t n, std::uint16_t id) {
  return n >= 12 && ((d[0] << 8) | d[1]) == id && (d[2] & 0x80) != 0;
}

// One exchange on its own io_context, run on the caller's thread. Every way
// out (answer, failure, time-out, cancel) goes through finish(), which closes
// the socket and the timer so run() returns.
class Exchange {
public:
  Exchange(const Context& ctx, std::string server, const std::vector<std::uint8_t>& query,
           const ExchangeOptions& opts)
      : ctx_(ctx),
        server_(std::move(server)),
        query_(query),
        opts_(opts),
        timer_(io_),
        udp_(io_),
        tcp_(io_) {}

  // The overall deadline starts before any socket is opened, so TCP connect time counts against
  // opts_.timeout.
  Result<std::vector<std::uint8_t>> run(const asio::ip::address& addr, unsigned short port) {
    if (query_.size() < 2) return fail("query too short");
    id_ = static_cast<std::uint16_t>((query_[0] << 8) | query_[1]);
    const auto start = Clock::now();
    deadline_ = start + opts_.timeout;
    {
      // The callback may run on another thread (or at once); it only posts.
      auto reg = ctx_.onCancel([this] { asio::post(io_, [this] { cancelled(); }); });
      // TCP's connect phase ends at the earlier of the overall deadline and start plus
      // dialTimeout; with both at 5000 ms they coincide.
      if (opts_.network == "tcp") {
        startTcp(asio::ip::tcp::endpoint(addr, port), std::min(deadline_, start + opts_.dialTimeout));
      } else if (opts_.network == "udp") {
        startUdp(asio::ip::udp::endpoint(addr, port));
      } else {
        return fail(sformat("unknown network %q", opts_.network));
      }
      // run() returns when no work is left. finish() cancels the timer and closes both sockets,
      // which aborts every pending operation; those handlers then see done_ and return.
      io_.run();
    }
    // error_ set means failure; left empty means response_ holds the reply.
    if (error_) return fail(*error_);
    return std::move(response_);
  }

private:
  // Re-arming replaces the earlier wait, whose handler then gets an abort code and does nothing;
  // this is how TCP swaps its dial deadline for the read deadline. Only real expiry ends the
  // exchange.
  void armTimer(Clock::time_point at, const char* op) {
    timer_.expires_at(at);
    timer_.async_wait([this, op](std::error_code ec) {
      if (!ec) finish(errorf("%s %s %s: %w", op, opts_.network, server_, ErrIOTimeout()));
    });
  }

  // Runs on the io_context thread after the post. It acts only if the context reports an error,
  // and it wraps that error with %w so callers can still match it.
  void cancelled() {
    if (auto e = ctx_.err()) finish(errorf("%s %s: %w", opts_.network, server_, *e));
  }

  void failed(const char* op, const std::error_code& ec) {
    finish(Error(sformat("%s %s %s: %s", op, opts_.network, server_, ec.message())));
  }

  // The first outcome wins, and later ones, such as an aborted handler racing an answer, are
  // dropped. Closing a socket that was never opened is harmless, since the error is ignored.
  void finish(std::optional<Error> err) {
    if (done_) return;
    done_ = true;
    error_ = std::move(err);
    std::error_code ignored;
    timer_.cancel();
    udp_.close(ignored);
    tcp_.close(ignored);
  }

  // The read deadline is armed before the socket is opened, so it covers the send and every
  // repeated receive. Connecting the UDP socket limits delivery to datagrams from the server's
  // address and port.
  void startUdp(const asio::ip::udp::endpoint& ep) {
    armTimer(deadline_, "read");
    std::error_code ec;
    udp_.open(ep.protocol(), ec);
    if (!ec) udp_.connect(ep, ec);
    if (ec) return failed("dial", ec);
    udp_.async_send(asio::buffer(query_), [this](std::error_code ec, std::size_t) {
      if (done_) return;
      if (ec) return failed("write", ec);
      readUdp();
    });
  }

  void readUdp() {
    // 65535 bytes holds any UDP payload, so the buffer never truncates a reply.
    buf_.resize(65535);
    udp_.async_receive(asio::buffer(buf_), [this](std::error_code ec, std::size_t n) {
      if (done_) return;
      if (ec) return failed("read", ec);
      // A stray or forged datagram does not end the exchange.
      if (!isResponseTo(buf_.data(), n, id_)) return readUdp();
      response_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      finish(std::nullopt);
    });
  }

  void startTcp(const asio::ip::tcp::endpoint& ep, Clock::time_point dialDeadline) {
    armTimer(dialDeadline, "dial");
    tcp_.async_connect(ep, [this](std::error_code ec) {
      if (done_) return;
      if (ec) return failed("dial", ec);
      armTimer(deadline_, "read");
      // TCP DNS prefixes each message with its length as two big-endian bytes: a 300-byte query
      // goes out as 0x01 0x2C followed by the query.
      frame_.resize(query_.size() + 2);
      frame_[0] = static_cast<std::uint8_t>(query_.size() >> 8);
      frame_[1] = static_cast<std::uint8_t>(query_.size() & 0xff);
      std::copy(query_.begin(), query_.end(), frame_.begin() + 2);
      asio::async_write(tcp_, asio::buffer(frame_), [this](std::error_code ec, std::size_t) {
        if (done_) return;
        if (ec) return failed("write", ec);
        readTcpLength();
      });
    });
  }

  void readTcpLength() {
    asio::async_read(tcp_, asio::buffer(len_), [this](std::error_code ec, std::size_t) {
      if (done_) return;
      if (ec) return failed("read", ec);
      // The reply length comes from its two-byte prefix. A zero-length frame reads nothing and
      // then fails the id check below.
      buf_.resize((len_[0] << 8) | len_[1]);
      asio::async_read(tcp_, asio::buffer(buf_), [this](std::error_code ec, std::size_t) {
        if (done_) return;
        if (ec) return failed("read", ec);
        // Unlike UDP, a mismatched id here ends the exchange with an error instead of reading on.
        if (!isResponseTo(buf_.data(), buf_.size(), id_)) {
          return finish(Error(sformat("read tcp %s: response id does not match the query", server_)));
        }
        response_ = std::move(buf_);
        finish(std::nullopt);
      });
    });
  }

  Context ctx_;
  std::string server_;
  // Refers to the caller's query, which exchange() keeps alive for the whole run.
  const std::vector<std::uint8_t>& query_;
  ExchangeOptions opts_;
  asio::io_context io_;
  asio::steady_timer timer_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::socket tcp_;
  Clock::time_point deadline_;
  std::uint16_t id_ = 0;
  // Set only by finish(), and checked first by every completion handler.
  bool done_ = false;
  std::optional<Error> error_;
  std::vector<std::uint8_t> frame_;
  std::array<std::uint8_t, 2> len_{};
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> response_;
};

}  // namespace

// Everything that can be rejected without I/O is checked first, so a context that has already
// ended fails before any socket is opened.
Result<std::vector<std::uint8_t>> exchange(const Context& ctx, const std::string& server,
                                           const std::vector<std::uint8_t>& query,
                                           const ExchangeOptions& opts) {
  std::string host, port;
  if (!splitHostPort(server, host, port)) return fail(sformat("address %s: missing port", server));
  auto addr = parseAddress(host);
  if (!addr) return fail(addr.error());
  auto p = parsePort(port);
  if (!p) return fail(p.error());
  if (auto e = ctx.err()) return fail(errorf("%s %s: %w", opts.network, server, *e));
  Exchange ex(ctx, server, query, opts);
  return ex.run(*addr, *p);
}

}  // namespace velmora::dnsutils
