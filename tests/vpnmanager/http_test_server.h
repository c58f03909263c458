/*
 * Runs an asio io_context on its own thread that accepts loopback connections on an ephemeral
 * port, reads each request up to the blank line after its headers, records it, and answers
 * according to Mode. The constructor queues the first accept before the thread starts. Each
 * accepted connection queues the next accept, so the server keeps accepting until the destructor
 * stops the context and joins the thread. Each connection's Conn is shared by the handlers that
 * capture it and lives as long as they do. Tests read the counters from their own thread, so
 * requests_ is atomic and last_ is guarded by m_.
 */
#pragma once
// A loopback HTTP server for probe tests: answers each request with a fixed
// status and the peer's address as the body (an address-echo service), or
// misbehaves as scripted.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace velmora::testing {

class HttpTestServer {
public:
  // Echo answers with status_ and the peer's address. Silent reads the request but never replies.
  // ShortBody declares 100 more body bytes than it sends.
  enum class Mode { Echo, Silent, ShortBody };

  explicit HttpTestServer(int status, Mode mode = Mode::Echo)
      : status_(status), mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpTestServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
  int requests() const { return requests_; }
  std::string lastRequest() const {
    std::lock_guard lk(m_);
    return last_;
  }

private:
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    asio::ip::tcp::socket sock;
    asio::streambuf in;
    std::string out;
  };

  void accept() {
    auto c = std::make_shared<Conn>(io_);
    acceptor_.async_accept(c->sock, [this, c](std::error_code ec) {
      if (ec) return;
      asio::async_read_until(c->sock, c->in, "\r\n\r\n", [this, c](std::error_code ec, std::size_t n) {
        if (ec) return;
        ++requests_;
        {
          std::lock_guard lk(m_);
          // n counts through the delimiter, so last_ holds the request line and headers with the
          // final blank line.
          last_.assign(asio::buffers_begin(c->in.data()), asio::buffers_begin(c->in.data()) + n);
        }
        if (mode_ == Mode::Silent) {
          held_.push_back(c);  // keep the connection open, never answer
          return;
        }
        std::string body = c->sock.remote_endpoint().address().to_string();
        std::string length = std::to_string(mode_ == Mode::ShortBody ? body.size() + 100 : body.size());
        c->out = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: " + length +
                 "\r\nConnection: close\r\n\r\n" + body;
        asio::async_write(c->sock, asio::buffer(c->out), [c](std::error_code, std::size_t) {
          std::error_code ignored;
          c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          c->sock.close(ignored);
        });
      });
      accept();
    });
  }

  int status_;
  Mode mode_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  mutable std::mutex m_;
  std::string last_;
  std::vector<std::shared_ptr<Conn>> held_;
};

}  // namespace velmora::testing
