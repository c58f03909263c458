#pragma once
// Loopback servers for tests and the development backend: HTTPS with one
// request per connection answered by a handler, and DNS over UDP and TCP
// answered from a lookup function. Each runs its own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "backend/pki.h"

namespace velmora::backendkit {

struct HttpRequest {
  std::string method;
  std::string target;                          // request-target as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsServer {
public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // host "127.0.0.1" or "::1"; port 0 picks one. Throws when it cannot listen.
  HttpsServer(const std::string& host, std::uint16_t port, const CertKey& cert, Handler handler);
  ~HttpsServer();
  std::uint16_t port() const { return port_; }
  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  void setHandler(Handler h);

private:
  asio::awaitable<void> serve(asio::ip::tcp::socket sock);
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  Handler handler_;
  std::vector<HttpRequest> seen_;
  std::thread thread_;
};

struct DnsQuestion {
  std::string name;  // lower case, fully qualified ("host.test.")
  std::uint16_t type = 0;
};

// Zone-file lines ("host.test. 60 IN A 127.0.0.1") for a name; empty
// optional: the name does not exist.
using DnsLookup = std::function<std::optional<std::vector<std::string>>(const DnsQuestion& q)>;

// The wire answer to a wire query: the lines of the asked type, NXDOMAIN
// for an unknown name; empty when the query does not parse. `asked`
// receives the question.
std::string answerDnsQuery(const std::string& query, const DnsLookup& lookup, DnsQuestion* asked = nullptr);

// Answers length-framed DNS messages on a stream (TCP, or TLS for
// DNS-over-TLS) until the peer leaves.
template <class Stream>
asio::awaitable<void> serveDnsFrames(Stream& s, DnsLookup lookup) {
  try {
    for (;;) {
      unsigned char len[2];
      co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
      std::string msg((len[0] << 8) | len[1], '\0');
      co_await asio::async_read(s, asio::buffer(msg), asio::use_awaitable);
      std::string a = answerDnsQuery(msg, lookup);
      std::string framed;
      framed.push_back(static_cast<char>(a.size() >> 8));
      framed.push_back(static_cast<char>(a.size() & 0xff));
      framed += a;
      co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

// Plain DNS on one port, UDP and TCP.
class DnsServer {
public:
  DnsServer(const std::string& host, std::uint16_t port, DnsLookup lookup);
  ~DnsServer();
  std::uint16_t port() const { return port_; }

private:
  void receive();
  asio::io_context io_;
  asio::ip::udp::socket udp_{io_};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  DnsLookup lookup_;
  std::array<char, 4096> buf_{};
  asio::ip::udp::endpoint from_;
  std::thread thread_;
};

// Binds and listens on host:port (0 picks a free port); the chosen port.
std::uint16_t listenOn(asio::ip::tcp::acceptor& a, const std::string& host, std::uint16_t port = 0);

}  // namespace velmora::backendkit
