#pragma once
// The one HTTP stack, over libcurl, of the backend transports and the engine
// probe: requests and responses as values, one client per transport
// configuration with its own connection pool. Redirects are followed here,
// not by libcurl, so every hop gets the same rules. Peers are always
// verified (TLS 1.2+, chain and name against the root pool). A cancelled
// request context ends the transfer at once.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tlsutils/roots.h"

namespace velmora::httpclient {

using tlsutils::RootStore;

using Header = std::pair<std::string, std::string>;

// Marks a failure that came after the final response's headers, while the
// body was read; found with is(), it adds nothing to the error's text.
const Error& ErrResponseBody();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  Context ctx = Context::background();

  std::string header(const std::string& name) const;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string url;  // the URL that answered (after redirects)

  std::string header(const std::string& name) const;
};

// Checks the URL and builds a request ("parse %q: …" when it is not one).
Result<HttpRequest> newRequest(const std::string& method, const std::string& url, std::string body = {});

// A connected stream socket handed to the client by a dialler.
class DialedSocket {
public:
  DialedSocket() = default;
  DialedSocket(asio::ip::tcp::socket&& s);  // takes the socket's handle
  DialedSocket(DialedSocket&& o) noexcept : fd_(std::exchange(o.fd_, kNone)) {}
  DialedSocket& operator=(DialedSocket&& o) noexcept;
  ~DialedSocket();
  asio::ip::tcp::socket::native_handle_type release() { return std::exchange(fd_, kNone); }

private:
  static constexpr asio::ip::tcp::socket::native_handle_type kNone =
      static_cast<asio::ip::tcp::socket::native_handle_type>(-1);
  asio::ip::tcp::socket::native_handle_type fd_ = kNone;
};

// Opens a new connection to host:port (the URL's host, not yet resolved).
using Dialer =
    std::function<Result<DialedSocket>(const Context& ctx, const std::string& host, const std::string& port)>;

struct TransportOptions {
  // Opens connections; empty: libcurl resolves with the system and connects.
  Dialer dial;
  // Bound on the whole connect phase (dial and TLS handshake); zero: none.
  Clock::duration connectTimeout{};
  Clock::duration keepAlive{};              // zero: keep-alive off
  Clock::duration responseHeaderTimeout{};  // from request sent to headers; zero: none
  Clock::duration expectContinueTimeout = std::chrono::seconds(1);
  Clock::duration idleConnTimeout{};  // zero: no limit
  int maxIdleConns = 0;               // zero: libcurl's default
  bool http2 = true;
  enum class Proxy { None, Environment, Socks5 } proxy = Proxy::None;
  std::string socks5Address;  // "127.0.0.1:PORT" for Proxy::Socks5
  // Trust anchors; empty: the root pool, with `extraRootCAFile` beside the
  // system's roots, is loaded for the first TLS connection (a plain-HTTP
  // client never reads it).
  RootStore roots;
  std::string extraRootCAFile;
  // The client's limit on a whole request (connect, redirects, body); zero: none.
  Clock::duration timeout{};
};

class HttpClient {
public:
  explicit HttpClient(TransportOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following up to 10 redirects (301, 302, 303, 307,
  // 308; a 301-303 turns anything but GET and HEAD into a bodiless GET;
  // credentials go only to the same host or its subdomains). Any status is
  // a response; transport failures read "Get \"URL\": cause".
  Result<HttpResponse> send(const HttpRequest& req) const;

  const TransportOptions& options() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::httpclient
