/*
 * Provides loopback peers for the API tests: a throwaway PKI with one trusted and one untrusted
 * authority, a DNS-over-TLS server that answers from a fixed table, a TCP peer that accepts
 * connections and never speaks, and a wrapper for a child process. Each server binds a loopback
 * port, queues its accept work, and only then starts a thread running its own io_context; its
 * destructor stops that context and joins the thread. Tests read the counters from another thread,
 * so a mutex guards them. testBackend points every route at closed loopback ports before a test's
 * edit, and LogCapture holds the global log sink at debug level for its lifetime.
 */
#include "api/fixtures.h"

// GCC 12 misreads the coroutine frame allocator of Asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdbool.h>  // before ldns, which otherwise defines bool/true/false

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ldns/ldns.h>

#include "base/log.h"

namespace velmora::apitest {
namespace {

using asio::ip::tcp;
using backendkit::listenOn;

// A name of its own for each authority: another test PKI's certificates must
// not pass for this one's by their issuer name.
std::string uniqueName(const std::string& base) {
  // A fresh random suffix on each call keeps the two authorities of one PKI distinct as well.
  std::mt19937_64 gen{std::random_device{}()};
  return base + " " + std::to_string(gen());
}

}  // namespace

// --- PKI -------------------------------------------------------------------

TestPki::TestPki()
    : ca_(backendkit::CertificateAuthority::generate(uniqueName("Velmora Test CA"))),
      other_(backendkit::CertificateAuthority::generate(uniqueName("Untrusted Test CA"))) {
  std::mt19937_64 gen{std::random_device{}()};
  // A random directory name keeps concurrent test processes from sharing files.
  dir_ = (std::filesystem::temp_directory_path() / ("velmora-api-test-" + std::to_string(gen()))).string();
  std::filesystem::create_directories(dir_);
  caFile_ = dir_ + "/ca.pem";
  std::ofstream(caFile_) << ca_.certPem();
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(dir_, ec);
}

// --- DNS-over-TLS server ---------------------------------------------------

DotServer::DotServer(const TestPki& pki, const std::string& serverName,
                     std::map<std::string, std::vector<std::string>> table)
    : table_(std::move(table)) {
  // The certificate is issued for serverName by the trusted CA, so clients that trust
  // ExtraRootCAFile accept it.
  auto ck = pki.issue({serverName});
  tls_.use_certificate_chain(asio::buffer(ck.certPem));
  tls_.use_private_key(asio::buffer(ck.keyPem), asio::ssl::context::pem);
  port_ = listenOn(acceptor_, "127.0.0.1");
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // Each connection is counted at accept, before the handshake, so connections() includes
          // clients that never finish TLS.
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          {
            std::lock_guard lk(m_);
            ++connections_;
          }
          // Each connection runs in its own coroutine so the accept loop is never held up.
          asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  // The thread starts after co_spawn has queued work; otherwise run() could return at once with
  // nothing to do.
  thread_ = std::thread([this] { io_.run(); });
}

DotServer::~DotServer() {
  // stop() must come before join because the accept loop never ends by itself.
  io_.stop();
  thread_.join();
}

int DotServer::connections() const {
  std::lock_guard lk(m_);
  return connections_;
}

std::vector<std::string> DotServer::questions() const {
  std::lock_guard lk(m_);
  return questions_;
}

std::optional<std::vector<std::string>> DotServer::lookup(const backendkit::DnsQuestion& q) {
  {
    std::lock_guard lk(m_);
    // Questions are logged as "name TYPE", e.g. "backend.test. A"; types other than A and AAAA
    // show as "?".
    questions_.push_back(q.name + " " +
                         (q.type == LDNS_RR_TYPE_AAAA ? "AAAA"
                          : q.type == LDNS_RR_TYPE_A  ? "A"
                                                      : "?"));
  }
  auto it = table_.find(q.name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> DotServer::serve(tcp::socket sock) {
  try {
    asio::ssl::stream<tcp::socket> s(std::move(sock), tls_);
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await backendkit::serveDnsFrames(s, [this](const backendkit::DnsQuestion& q) { return lookup(q); });
  } catch (const std::exception&) {
  }
}

// --- silent peer -------------------------------------------------------------

SilentServer::SilentServer(const std::string& host) {
  port_ = listenOn(acceptor_, host);
  // The first accept is queued before the thread starts.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

SilentServer::~SilentServer() {
  io_.stop();
  thread_.join();
}

int SilentServer::accepted() const {
  std::lock_guard lk(m_);
  return accepted_;
}

void SilentServer::accept() {
  // The socket is held by shared_ptr so the completion handler can keep it alive.
  auto s = std::make_shared<tcp::socket>(io_);
  acceptor_.async_accept(*s, [this, s](const asio::error_code& ec) {
    // Any accept error, including the one after stop(), ends the chain.
    if (ec) return;
    {
      std::lock_guard lk(m_);
      ++accepted_;
      // Accepted sockets stay open, so the client sees a live connection that never replies.
      held_.push_back(s);
    }
    // The accept is re-armed for the next client.
    accept();
  });
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  // posix_spawn takes char* const[], and the strings stay alive in argv for the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Stdout is appended to logFile and stderr is duplicated onto it; stdin reads /dev/null.
  // posix_spawn does not search PATH, so argv[0] must be a path.
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // On failure pid_ keeps its initial value, and the destructor uses that to decide whether to
  // stop anything.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Up to 100 polls of 50 ms give the child 5 seconds after SIGTERM; then SIGKILL and a blocking
  // reap follow.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() const {
  // waitpid with WNOHANG returns 0 only while the child is still alive.
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool waitForListener(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // A connect is tried with a fresh socket every 50 ms until one succeeds or the timeout passes.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string findProgram(const std::string& name) {
  // Fixed system directories are checked in this order; "" when none has the name.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    auto p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return {};
}

std::uint16_t closedPort(const std::string& host) {
  asio::io_context io;
  tcp::acceptor a(io);
  return listenOn(a, host);  // closed again when `a` goes
}

// --- settings and log ------------------------------------------------------

api::BackendSettings testBackend(const std::function<void(deploy::DeploymentConfig&)>& edit) {
  // Starting from defaults keeps untouched fields, such as RegistrationHashKey, at their deployed
  // values.
  deploy::DeploymentConfig c = deploy::defaults();
  // Nothing in a test may reach a public address: every resolver and host
  // points at a closed loopback port unless the test says otherwise.
  std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  c.BackendHosts = {dead};
  c.BackendDiscoveryDomain = "discovery.test";
  c.MeshBackendHost = "mesh.test";
  // Mesh DNS gets its own closed port on ::1, written in bracketed form.
  c.MeshDnsServers = {"[::1]:" + std::to_string(closedPort("::1"))};
  c.PublicResolvers = {dead};
  c.DotEndpoints = {{dead, "dot.test"}};
  // edit runs last, so a test can override any of these routes.
  if (edit) edit(c);
  return api::backendSettings(c);
}

LogCapture::LogCapture()
    : m_(std::make_shared<std::mutex>()), lines_(std::make_shared<std::vector<std::string>>()) {
  // The sink captures shared copies of the mutex and vector, so it never points into a destroyed
  // LogCapture.
  logging::setSink([m = m_, l = lines_](std::string_view line) {
    std::lock_guard lk(*m);
    l->emplace_back(line);
  });
  logging::setLevel(logging::Level::Debug);
}

LogCapture::~LogCapture() {
  // The sink is removed and the level reset to Info, whatever the level was before.
  logging::setSink(nullptr);
  logging::setLevel(logging::Level::Info);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(*m_);
  return *lines_;
}

bool LogCapture::contains(const std::string& needle) const {
  // A snapshot is taken under the lock and searched outside it.
  auto ls = lines();
  return std::any_of(ls.begin(), ls.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace velmora::apitest
