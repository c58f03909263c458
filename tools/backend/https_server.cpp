/*
 * Runs test servers on their own io_context thread. The HTTPS server parses one request per TLS
 * connection, records it and answers through a replaceable handler. The DNS server answers over
 * UDP and TCP, building replies with ldns from a lookup callback. listenOn binds an acceptor and
 * reports the real port, so port 0 picks a free one. Each accepted connection runs in its own
 * coroutine, and the destructors stop the context and join the thread.
 */
#include "backend/https_server.h"

// GCC 12 misreads the coroutine frame allocator of Asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdbool.h>  // before ldns, which otherwise defines bool/true/false

#include <cctype>
#include <cstdlib>
#include <sstream>

#include <ldns/ldns.h>

namespace velmora::backendkit {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Returns the bound port, which differs from the argument when that is 0; reuse_address lets a
// restarted server rebind its port at once.
std::uint16_t listenOn(tcp::acceptor& a, const std::string& host, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(host), port);
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen();
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------- HTTPS

HttpsServer::HttpsServer(const std::string& host, std::uint16_t port, const CertKey& cert, Handler handler)
    : handler_(std::move(handler)) {
  tls_.use_certificate_chain(asio::buffer(cert.certPem));
  tls_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
  port_ = listenOn(acceptor_, host, port);
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          // Each connection runs as its own coroutine, so a slow client does not hold up accepting
          // the next one.
          asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpsServer::~HttpsServer() {
  // Stopping first ends run() on the server thread, so the join returns even with coroutines still
  // pending.
  io_.stop();
  thread_.join();
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lk(m_);
  return seen_;
}

void HttpsServer::setHandler(Handler h) {
  std::lock_guard lk(m_);
  handler_ = std::move(h);
}

// One request per connection: the reply says "Connection: close" and the socket is shut down after
// writing.
asio::awaitable<void> HttpsServer::serve(tcp::socket sock) {
  try {
    asio::ssl::stream<tcp::socket> s(std::move(sock), tls_);
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string buf;
    std::size_t n =
        co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    HttpRequest req;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    // Only method and target are taken from the request line.
    first >> req.method >> req.target;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      // Header names are lowercased and leading spaces trimmed from values; a repeated header
      // replaces the earlier one.
      req.headers[lower(line.substr(0, colon))] = v;
    }
    // With no Content-Length the body is empty. A non-numeric value makes stoul throw, and the
    // catch below drops the connection.
    std::size_t len = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < len) {
      co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_at_least(1), asio::use_awaitable);
    }
    req.body = buf.substr(0, len);
    HttpReply r;
    {
      // The handler runs under the same lock setHandler takes, so a swap never races a call and
      // handler calls run one at a time.
      std::lock_guard lk(m_);
      seen_.push_back(req);
      r = handler_(req);
    }
    // The delay comes after the lock is released, so a slow reply does not block other
    // connections.
    if (r.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Test\r\n";
    out += "Content-Type: " + r.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n" + r.body;
    co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
    asio::error_code ignored;
    s.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception&) {
    // a client that left or failed the handshake
  }
}

// ---------------------------------------------------------------- DNS

std::string answerDnsQuery(const std::string& query, const DnsLookup& lookup, DnsQuestion* asked) {
  // An unparseable query yields an empty string, to which the UDP path sends no reply.
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK)
    return {};
  ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
  DnsQuestion dq;
  if (question) {
    char* n = ldns_rdf2str(ldns_rr_owner(question));
    // The name keeps its trailing dot and is lowercased, as LoopbackBackend::dns expects.
    dq.name = lower(n ? n : "");
    std::free(n);
    dq.type = static_cast<std::uint16_t>(ldns_rr_get_type(question));
  }
  if (asked) *asked = dq;
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, ldns_pkt_id(q));
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, ldns_pkt_rd(q));
  ldns_pkt_set_ra(p, true);
  if (question) ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  // No question, or a nullopt from lookup, gives NXDOMAIN; an empty list gives a reply with no
  // answers.
  auto lines = question ? lookup(dq) : std::nullopt;
  if (!lines) {
    ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN);
  } else {
    for (const auto& line : *lines) {
      ldns_rr* rr = nullptr;
      // Lines that fail to parse are skipped, with 60 as the default TTL.
      if (ldns_rr_new_frm_str(&rr, line.c_str(), 60, nullptr, nullptr) != LDNS_STATUS_OK) continue;
      // Only records of the asked type are kept; an A line for a TXT question is freed.
      if (ldns_rr_get_type(rr) == dq.type) {
        ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
      } else {
        ldns_rr_free(rr);
      }
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, p, &size);
  std::string out(reinterpret_cast<char*>(wire), size);
  std::free(wire);
  ldns_pkt_free(p);
  ldns_pkt_free(q);
  return out;
}

DnsServer::DnsServer(const std::string& host, std::uint16_t port, DnsLookup lookup) : lookup_(std::move(lookup)) {
  auto addr = asio::ip::make_address(host);
  // UDP binds first so port 0 resolves to a real port, which the TCP acceptor then reuses, giving
  // both the same number.
  udp_.open(addr.is_v4() ? udp::v4() : udp::v6());
  udp_.bind({addr, port});
  port_ = udp_.local_endpoint().port();
  listenOn(acceptor_, host, port_);
  receive();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // The shared_ptr keeps the socket alive for as long as its coroutine runs.
          auto sock = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io_, [this, sock]() -> asio::awaitable<void> { co_await serveDnsFrames(*sock, lookup_); },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DnsServer::~DnsServer() {
  io_.stop();
  thread_.join();
}

void DnsServer::receive() {
  // buf_ and from_ are shared, so the reply is sent synchronously before the next receive is
  // armed. Receiving restarts after every datagram, errors included, except the abort that comes
  // with shutdown.
  udp_.async_receive_from(asio::buffer(buf_), from_, [this](const asio::error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::string a = answerDnsQuery(std::string(buf_.data(), n), lookup_);
      asio::error_code ignored;
      if (!a.empty()) udp_.send_to(asio::buffer(a), from_, 0, ignored);
    }
    receive();
  });
}

}  // namespace velmora::backendkit
