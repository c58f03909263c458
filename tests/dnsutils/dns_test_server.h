/*
 * Runs one io_context thread for both sockets. The constructor binds UDP to a port the OS chooses,
 * then tries to bind TCP on the same number, rebuilding both and retrying on failure. Every query
 * passes through handle, which parses it once to fill a log entry, asks the test's handler for a
 * DnsReply, stores the entry under the mutex, and builds the wire answer with ldns. UDP answers
 * and TCP answers (which use a two-byte length frame) are sent from timers after the scripted
 * delay. A pending one-byte read on each TCP connection counts clients that close before their
 * answer; queries() and waitAbandoned read that shared state from the test thread.
 */
#pragma once
// A loopback DNS server for tests: UDP and TCP on one port, answers scripted
// per query (records, response code, delay, silence), a log of what it was
// asked and of TCP clients that left before their answer.
#include <stdbool.h>  // before ldns, which otherwise defines bool/true/false

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ldns/ldns.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace velmora::testing {

struct DnsReply {
  // Written straight into the header's response code; the tests use 3 for NXDOMAIN and 2 for
  // SERVFAIL.
  int rcode = 0;
  std::vector<std::string> answers;  // zone-file lines, e.g. "x.test. 60 IN A 192.0.2.1"
  // Applied through a timer for both transports; zero still goes through the timer.
  std::chrono::milliseconds delay{0};
  bool silent = false;  // never answer
  // UDP: first a copy of the answer under another message id (what a stray
  // or forged datagram looks like); with `silent`, only that copy.
  bool forgedFirst = false;
};

// One entry per parsed query, recorded before any answer is sent, so silent queries are logged
// too.
struct DnsQueryLog {
  std::string name;  // as asked, fully qualified
  std::uint16_t type = 0;
  std::string network;  // "udp" or "tcp"
};

class DnsTestServer {
public:
  using Handler = std::function<DnsReply(const DnsQueryLog& q)>;

  // host: "127.0.0.1" or "::1".
  DnsTestServer(const std::string& host, Handler handler)
      : handler_(std::move(handler)), udp_(io_), acceptor_(io_) {
    auto addr = asio::ip::make_address(host);
    // The OS picks a free UDP port, but TCP may already hold the same number, so both sockets are
    // rebuilt and the pair is tried up to 50 times. The UDP open and bind use throwing overloads;
    // only the TCP bind is checked through ec.
    for (int tries = 0; tries < 50; ++tries) {
      std::error_code ec;
      udp_ = asio::ip::udp::socket(io_);
      udp_.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
      udp_.bind({addr, 0});
      port_ = udp_.local_endpoint().port();
      acceptor_ = asio::ip::tcp::acceptor(io_);
      acceptor_.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
      // Lets the TCP bind take a port still held by recently closed connections.
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind({addr, port_}, ec);
      if (!ec) break;
      port_ = 0;
    }
    // port_ is reset to 0 after each failed try, so it is 0 here only when all 50 tries failed.
    if (port_ == 0) throw std::runtime_error("no free port for the test DNS server");
    acceptor_.listen();
    host_ = host;
    // Both async loops are queued before the thread calls run, so run has pending work and does
    // not return at once.
    readUdp();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  // stop ends the loop with pending timers unfired, so delayed answers still waiting are never
  // sent. The join must finish before the members the handlers use are destroyed.
  ~DnsTestServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port" / "[::1]:port"
  std::string address() const {
    return host_.find(':') == std::string::npos ? host_ + ":" + std::to_string(port_)
                                                : "[" + host_ + "]:" + std::to_string(port_);
  }

  std::vector<DnsQueryLog> queries() const {
    // Returns a copy taken under the lock, because the io thread appends while the test reads.
    std::lock_guard lk(m_);
    return queries_;
  }

  // Waits (bounded) until `n` TCP clients have closed before being answered.
  bool waitAbandoned(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    // abandoned_ is a running total over the server's life, so n is a cumulative count.
    return cv_.wait_for(lk, timeout, [&] { return abandoned_ >= n; });
  }

private:
  // Per-connection state shared by the async handlers through shared_ptr; the last pending handler
  // keeps it alive.
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io), timer(io) {}
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    // Receives the big-endian length prefix of the TCP frame.
    std::uint8_t len[2] = {0, 0};
    std::vector<std::uint8_t> msg;
    std::vector<std::uint8_t> out;
    // Target of the one-byte read that only detects the client closing.
    std::uint8_t probe = 0;
    // Set by the answer timer just before the write, so a close after that point is not counted.
    bool answered = false;
  };

  // Reads the first question into log, then builds a reply that copies the query's id and RD bit
  // and sets QR and RA. An unparsable query returns an empty vector, which callers treat as
  // nothing to send.
  static std::vector<std::uint8_t> makeReply(const std::vector<std::uint8_t>& query, const DnsReply& r,
                                             DnsQueryLog& log) {
    ldns_pkt* q = nullptr;
    // On a parse failure the log keeps an empty name and type 0.
    if (ldns_wire2pkt(&q, query.data(), query.size()) != LDNS_STATUS_OK) return {};
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
    if (question) {
      char* name = ldns_rdf2str(ldns_rr_owner(question));
      log.name = name ? name : "";
      std::free(name);
      log.type = static_cast<std::uint16_t>(ldns_rr_get_type(question));
    }
    ldns_pkt* p = ldns_pkt_new();
    ldns_pkt_set_id(p, ldns_pkt_id(q));
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_rd(p, ldns_pkt_rd(q));
    ldns_pkt_set_ra(p, true);
    ldns_pkt_set_rcode(p, static_cast<std::uint8_t>(r.rcode));
    if (question) ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    for (const auto& line : r.answers) {
      ldns_rr* rr = nullptr;
      // The 60 is the TTL used for lines that leave it out, as most test records do. A line ldns
      // cannot read throws.
      if (ldns_rr_new_frm_str(&rr, line.c_str(), 60, nullptr, nullptr) != LDNS_STATUS_OK) {
        throw std::runtime_error("bad test record: " + line);
      }
      ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    ldns_pkt2wire(&wire, p, &size);
    // Copies the ldns-allocated wire buffer into a vector, then frees it.
    std::vector<std::uint8_t> out(wire, wire + size);
    std::free(wire);
    ldns_pkt_free(p);
    ldns_pkt_free(q);
    return out;
  }

  DnsReply handle(const std::vector<std::uint8_t>& query, const std::string& network,
                  std::vector<std::uint8_t>& out) {
    DnsQueryLog log;
    log.network = network;
    // Parse once for the log, then ask the script, then build the answer.
    makeReply(query, DnsReply{}, log);
    DnsReply r = handler_(log);
    {
      std::lock_guard lk(m_);
      queries_.push_back(log);
    }
    // For a silent reply, out stays empty.
    if (!r.silent) out = makeReply(query, r, log);
    return r;
  }

  void readUdp() {
    // udpBuf_ and udpPeer_ are members shared by every receive. Only one receive is outstanding at
    // a time, because readUdp re-arms only at the end of this handler.
    udp_.async_receive_from(asio::buffer(udpBuf_), udpPeer_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      std::vector<std::uint8_t> query(udpBuf_, udpBuf_ + n);
      auto out = std::make_shared<std::vector<std::uint8_t>>();
      DnsReply r = handle(query, "udp", *out);
      // The forged copy is built from an unsilenced reply, so silent plus forgedFirst still sends
      // one datagram. It goes out at once, before the delayed real answer. XOR on the id's low
      // byte changes the id; for example, 0x1234 becomes 0x126e.
      if (r.forgedFirst) {
        DnsReply unsilenced = r;
        unsilenced.silent = false;
        DnsQueryLog ignored;
        auto forged = makeReply(query, unsilenced, ignored);
        if (forged.size() >= 2) forged[1] ^= 0x5a;
        std::error_code ec;
        udp_.send_to(asio::buffer(forged), udpPeer_, 0, ec);
      }
      if (!r.silent && !out->empty()) {
        // Timer and buffer are held by shared_ptr in the callback so they outlive this handler.
        // The peer is copied so a later datagram cannot redirect this answer.
        auto timer = std::make_shared<asio::steady_timer>(io_, r.delay);
        auto peer = udpPeer_;
        // The wait's error code is not checked.
        timer->async_wait([this, timer, out, peer](std::error_code) {
          std::error_code ignored;
          udp_.send_to(asio::buffer(*out), peer, 0, ignored);
        });
      }
      readUdp();
    });
  }

  void accept() {
    // A new Conn for each connection; the handler re-arms accept after starting the read.
    auto c = std::make_shared<Conn>(io_);
    acceptor_.async_accept(c->sock, [this, c](std::error_code ec) {
      if (ec) return;
      readFrame(c);
      accept();
    });
  }

  // Serves one query per connection: after the answer, no further frame is read.
  void readFrame(const std::shared_ptr<Conn>& c) {
    asio::async_read(c->sock, asio::buffer(c->len), [this, c](std::error_code ec, std::size_t) {
      if (ec) return;
      // Example: length bytes 0x00 0x1d resize msg to 29 bytes.
      c->msg.resize((c->len[0] << 8) | c->len[1]);
      asio::async_read(c->sock, asio::buffer(c->msg), [this, c](std::error_code ec, std::size_t) {
        if (ec) return;
        std::vector<std::uint8_t> out;
        DnsReply r = handle(c->msg, "tcp", out);
        c->answered = false;
        // A client that leaves before the answer is noted.
        c->sock.async_read_some(asio::buffer(&c->probe, 1), [this, c](std::error_code ec, std::size_t) {
          if (ec && !c->answered) {
            std::lock_guard lk(m_);
            ++abandoned_;
            cv_.notify_all();
          }
        });
        // For a silent reply the probe is the only pending handler left, and it holds the Conn
        // until the client closes.
        if (r.silent) return;
        // The frame is the two-byte big-endian length followed by the message.
        c->out.resize(out.size() + 2);
        c->out[0] = static_cast<std::uint8_t>(out.size() >> 8);
        c->out[1] = static_cast<std::uint8_t>(out.size() & 0xff);
        std::copy(out.begin(), out.end(), c->out.begin() + 2);
        c->timer.expires_after(r.delay);
        // Captures only c; a wait that ends with an error sends nothing. The write is synchronous
        // on the io thread.
        c->timer.async_wait([c](std::error_code ec) {
          if (ec) return;
          c->answered = true;
          std::error_code ignored;
          asio::write(c->sock, asio::buffer(c->out), ignored);
        });
      });
    });
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor acceptor_;
  // Sized to hold any UDP payload up to 65535 bytes.
  std::uint8_t udpBuf_[65535];
  asio::ip::udp::endpoint udpPeer_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards queries_ and abandoned_, which both the io thread and the test thread touch.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<DnsQueryLog> queries_;
  int abandoned_ = 0;
};

}  // namespace velmora::testing
