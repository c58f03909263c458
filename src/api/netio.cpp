/*
 * Blocking network steps built on one pattern: runOp starts a single Asio operation, drives the
 * io_context until it completes, and turns a passed deadline or a cancelled context into a forced
 * abort whose reason replaces the operation's own error. dialTcp, writeAll and readExactly are
 * thin wrappers whose abort closes the socket. configureTls sets verification on the shared
 * context, and prepareTlsStream must then be applied to each stream before its handshake.
 */
#include "api/netio.h"

#include <cctype>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "api/http.h"
#include "base/format.h"
#include "base/hostport.h"

namespace velmora::api::netio {

Result<void> runOp(asio::io_context& io, const Context& ctx, std::optional<Clock::time_point> deadline,
                   const std::function<void()>& abort,
                   const std::function<void(std::function<void(const asio::error_code&)>)>& start) {
  // An already ended context or passed deadline fails before anything starts, so no abort is ever
  // needed for these cases.
  if (auto e = ctx.err()) return fail(*e);
  if (deadline && Clock::now() >= *deadline) return fail(ErrIOTimeout());
  // A previous run may have left the context stopped, and run_one would then return 0 at once.
  io.restart();
  bool done = false;
  asio::error_code result;
  std::optional<Error> reason;
  asio::steady_timer timer(io);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([&](const asio::error_code& ec) {
      // A cancelled wait (ec set), a finished operation or an earlier cancellation must not abort
      // again or overwrite the first reason.
      if (ec || done || reason) return;
      reason = ErrIOTimeout();
      abort();
    });
  }
  // The callback may run on any thread; hand the abort to the loop.
  auto reg = ctx.onCancel([&] {
    asio::post(io, [&] {
      if (done || reason) return;
      reason = ctx.err().value_or(ErrCanceled());
      abort();
    });
  });
  start([&](const asio::error_code& ec) {
    done = true;
    result = ec;
    timer.cancel();
  });
  while (!done) {
    // run_one returns 0 when no work is left, for example when start never queued a handler; the
    // !done check below reports that case.
    if (io.run_one() == 0) break;
  }
  // Unregistering first means no new post can arrive while the frame is drained.
  reg.reset();
  // Drain handlers that may still reference this frame.
  io.restart();
  io.poll();
  // An abort makes the operation finish with its own error, typically operation_aborted; the
  // timeout or cancel reason is reported instead.
  if (reason) return fail(*reason);
  if (!done) return fail("operation did not complete");
  if (result) {
    std::string text = result.message();
    // Only the first letter is lowered, so "Connection refused" becomes "connection refused".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fail(Error(text));
  }
  return {};
}

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

Result<void> dialTcp(tcp::socket& sock, const Context& ctx, const tcp::endpoint& ep,
                     Clock::duration timeout) {
  // The socket must have been created on an io_context, and the connect runs on that context.
  auto& io = static_cast<asio::io_context&>(sock.get_executor().context());
  std::optional<Clock::time_point> deadline;
  // A zero or negative timeout sets no deadline, so only ctx bounds the connect.
  if (timeout > Clock::duration::zero()) deadline = Clock::now() + timeout;
  auto r = runOp(
      io, ctx, deadline,
      [&] {
        asio::error_code ignored;
        sock.close(ignored);
      },
      [&](auto complete) { sock.async_connect(ep, complete); });
  if (!r) {
    const Error& e = r.error();
    // Timeouts and cancellations stay wrapped with %w so callers can still match them with is();
    // every other error is flattened into text after "connect: ".
    if (e.is(ErrIOTimeout()) || e.is(ErrCanceled()) || e.is(ErrDeadlineExceeded())) {
      return fail(errorf("dial tcp %s: %w", endpointText(ep), e));
    }
    return fail(errorf("dial tcp %s: connect: %s", endpointText(ep), lowerFirst(e.message())));
  }
  return {};
}

Result<void> configureTls(asio::ssl::context& tls, const RootStore& roots) {
  SSL_CTX* c = tls.native_handle();
  // Every stream created from this context refuses anything below TLS 1.2.
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return fail("tls: cannot require TLS 1.2");
  if (auto r = installRootCAs(c, roots); !r) return r;
  // With a null callback, OpenSSL's own chain verification decides, and a failure aborts the
  // handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<void> prepareTlsStream(asio::ssl::stream<tcp::socket>& s, const std::string& serverName) {
  SSL* ssl = s.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  asio::error_code ec;
  asio::ip::make_address(serverName, ec);
  // A literal IP is matched against the certificate's IP addresses. Anything else is checked as a
  // DNS name, where a wildcard must be a whole label.
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) return fail("tls: bad server address");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0) != 1) return fail("tls: bad server name");
    // SNI only for names, as for any TLS client.
    if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) return fail("tls: cannot set server name");
  }
  s.set_verify_mode(asio::ssl::verify_peer);
  return {};
}

Result<void> writeAll(asio::io_context& io, asio::ssl::stream<tcp::socket>& s, const Context& ctx,
                      Clock::time_point deadline, const std::string& data) {
  return runOp(
      io, ctx, deadline,
      [&] {
        asio::error_code ignored;
        // Closing the TCP layer under the TLS stream is what makes the pending write finish early.
        s.lowest_layer().close(ignored);
      },
      [&](auto complete) {
        asio::async_write(s, asio::buffer(data),
                          [complete](const asio::error_code& ec, std::size_t) { complete(ec); });
      });
}

Result<std::string> readExactly(asio::io_context& io, asio::ssl::stream<tcp::socket>& s, const Context& ctx,
                                Clock::time_point deadline, std::size_t n) {
  // The buffer is sized up front. async_read completes only when all n bytes have arrived or on
  // error, and on error the partial bytes are dropped.
  std::string buf(n, '\0');
  auto r = runOp(
      io, ctx, deadline,
      [&] {
        asio::error_code ignored;
        s.lowest_layer().close(ignored);
      },
      [&](auto complete) {
        asio::async_read(s, asio::buffer(buf),
                         [complete](const asio::error_code& ec, std::size_t) { complete(ec); });
      });
  if (!r) return fail(r.error());
  return buf;
}

}  // namespace velmora::api::netio
