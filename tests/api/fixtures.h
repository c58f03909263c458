#pragma once
// Loopback peers for the transport and API tests: a test CA, an HTTPS
// backend that records what it was sent and answers per scenario, a
// DNS-over-TLS server answering from a table, a TCP peer that never speaks,
// and a scope that points the deployment settings at them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "backend/https_server.h"
#include "backend/pki.h"
#include "api/transports.h"
#include "deploy/deploy_config.h"

namespace velmora::apitest {

using CertKey = backendkit::CertKey;

class TestPki {
public:
  TestPki();
  ~TestPki();
  // A server certificate for DNS names and IP addresses, signed by the CA.
  CertKey issue(const std::vector<std::string>& names) const { return ca_.issue(names); }
  const std::string& caFile() const { return caFile_; }
  const std::string& dir() const { return dir_; }
  // A second, untrusted CA's certificate for the same names.
  CertKey issueUntrusted(const std::vector<std::string>& names) const { return other_.issue(names); }

private:
  backendkit::CertificateAuthority ca_, other_;
  std::string dir_, caFile_;
};

using SeenRequest = backendkit::HttpRequest;
using Reply = backendkit::HttpReply;

class HttpsBackend : public backendkit::HttpsServer {
public:
  // host "127.0.0.1" or "::1"; the certificate names `names`; port 0 picks one.
  HttpsBackend(const std::string& host, const TestPki& pki, const std::vector<std::string>& names,
               Handler handler, std::uint16_t port = 0)
      : HttpsServer(host, port, pki.issue(names), std::move(handler)) {}
};

// Answers A/AAAA (and any type) from zone lines keyed by "name." and type.
class DotServer {
public:
  // table: "backend.test." → {"backend.test. 60 IN A 127.0.0.1", ...}; an
  // unknown name gets NXDOMAIN.
  DotServer(const TestPki& pki, const std::string& serverName,
            std::map<std::string, std::vector<std::string>> table);
  ~DotServer();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const;
  std::vector<std::string> questions() const;  // "name TYPE"

private:
  asio::awaitable<void> serve(asio::ip::tcp::socket sock);
  std::optional<std::vector<std::string>> lookup(const backendkit::DnsQuestion& q);
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::map<std::string, std::vector<std::string>> table_;
  mutable std::mutex m_;
  int connections_ = 0;
  std::vector<std::string> questions_;
  std::thread thread_;
};

// Accepts TCP connections and never sends a byte (a black hole for TLS).
class SilentServer {
public:
  explicit SilentServer(const std::string& host = "127.0.0.1");
  ~SilentServer();
  std::uint16_t port() const { return port_; }
  int accepted() const;

private:
  void accept();
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  int accepted_ = 0;
  std::thread thread_;
};

// A program started for a test and ended by its pid (SIGTERM, then SIGKILL
// if it has not gone within 5 seconds).
class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~ChildProcess();
  int pid() const { return pid_; }
  bool running() const;

private:
  int pid_ = -1;
};

// Waits (at most `timeout`) until a TCP connect to host:port succeeds.
bool waitForListener(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// A full path of an installed program, or "" (looked up in /usr/sbin,
// /usr/bin and /sbin, so it works without a root PATH).
std::string findProgram(const std::string& name);

// A loopback TCP port with nothing listening (connections are refused).
std::uint16_t closedPort(const std::string& host = "127.0.0.1");

// The backend client's settings for one test: every host and resolver at a
// closed loopback port unless `edit` says otherwise.
api::BackendSettings testBackend(const std::function<void(deploy::DeploymentConfig&)>& edit = {});

// Captures the levelled log at debug level.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;

private:
  std::shared_ptr<std::mutex> m_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace velmora::apitest
