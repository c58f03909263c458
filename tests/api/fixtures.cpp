#include "api/fixtures.h"

// GCC 12 misreads the coroutine frame allocator of Asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdbool.h>  // before ldns, which otherwise defines bool/true/false

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ldns/ldns.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/log.h"

namespace velmora::apitest {
namespace {

using asio::ip::tcp;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(b);
  return out;
}

std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bioText(b);
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& cn,
              const std::vector<std::string>& names) {
  static std::atomic<long> serial{std::random_device{}() & 0xffffff};
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    addExt(x.get(), nullptr, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x.get(), nullptr, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& n : names) {
      asio::error_code ec;
      asio::ip::make_address(n, ec);
      if (!san.empty()) san += ",";
      san += (ec ? "DNS:" : "IP:") + n;
    }
    addExt(x.get(), issuer, NID_basic_constraints, "CA:FALSE");
    addExt(x.get(), issuer, NID_key_usage, "critical,digitalSignature");
    addExt(x.get(), issuer, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(x.get(), issuer, NID_subject_alt_name, san);
  }
  X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

void useCert(asio::ssl::context& tls, const CertKey& ck) {
  tls.use_certificate_chain(asio::buffer(ck.certPem));
  tls.use_private_key(asio::buffer(ck.keyPem), asio::ssl::context::pem);
}

std::uint16_t listenOn(tcp::acceptor& a, const std::string& host, std::uint16_t port = 0) {
  auto addr = asio::ip::make_address(host);
  tcp::endpoint ep(addr, port);
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen();
  return a.local_endpoint().port();
}

}  // namespace

// --- PKI -------------------------------------------------------------------

struct TestPki::Impl {
  Key caKey, otherKey;
  Cert ca, other;
};

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
  std::mt19937_64 gen{std::random_device{}()};
  // A name of its own: another test PKI's certificates must not pass for
  // this CA's by their issuer name.
  const std::string tag = std::to_string(gen());
  impl_->caKey.reset(EVP_EC_gen("P-256"));
  impl_->ca = makeCert(impl_->caKey.get(), nullptr, nullptr, "Velmora Test CA " + tag, {});
  impl_->otherKey.reset(EVP_EC_gen("P-256"));
  impl_->other = makeCert(impl_->otherKey.get(), nullptr, nullptr, "Untrusted Test CA " + tag, {});
  dir_ = (std::filesystem::temp_directory_path() / ("velmora-api-test-" + std::to_string(gen()))).string();
  std::filesystem::create_directories(dir_);
  caFile_ = dir_ + "/ca.pem";
  std::ofstream(caFile_) << certPem(impl_->ca.get());
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CertKey TestPki::issue(const std::vector<std::string>& names) const {
  Key k(EVP_EC_gen("P-256"));
  auto c = makeCert(k.get(), impl_->ca.get(), impl_->caKey.get(), names.empty() ? "test" : names[0], names);
  return {certPem(c.get()), keyPem(k.get())};
}

CertKey TestPki::issueUntrusted(const std::vector<std::string>& names) const {
  Key k(EVP_EC_gen("P-256"));
  auto c =
      makeCert(k.get(), impl_->other.get(), impl_->otherKey.get(), names.empty() ? "test" : names[0], names);
  return {certPem(c.get()), keyPem(k.get())};
}

// --- HTTPS backend ---------------------------------------------------------

HttpsBackend::HttpsBackend(const std::string& host, const TestPki& pki, const std::vector<std::string>& names,
                           Handler handler, std::uint16_t port)
    : handler_(std::move(handler)) {
  useCert(tls_, pki.issue(names));
  port_ = listenOn(acceptor_, host, port);
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpsBackend::~HttpsBackend() {
  io_.stop();
  thread_.join();
}

std::vector<SeenRequest> HttpsBackend::requests() const {
  std::lock_guard lk(m_);
  return seen_;
}

void HttpsBackend::setHandler(Handler h) {
  std::lock_guard lk(m_);
  handler_ = std::move(h);
}

asio::awaitable<void> HttpsBackend::serve(tcp::socket sock) {
  try {
    asio::ssl::stream<tcp::socket> s(std::move(sock), tls_);
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string buf;
    std::size_t n =
        co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    SeenRequest req;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = v;
    }
    std::size_t len = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < len) {
      co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_at_least(1),
                                asio::use_awaitable);
    }
    req.body = buf.substr(0, len);
    Reply r;
    {
      std::lock_guard lk(m_);
      seen_.push_back(req);
      r = handler_(req);
    }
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

// --- DNS-over-TLS server ---------------------------------------------------

DotServer::DotServer(const TestPki& pki, const std::string& serverName,
                     std::map<std::string, std::vector<std::string>> table)
    : table_(std::move(table)) {
  useCert(tls_, pki.issue({serverName}));
  port_ = listenOn(acceptor_, "127.0.0.1");
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          {
            std::lock_guard lk(m_);
            ++connections_;
          }
          asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DotServer::~DotServer() {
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

std::string DotServer::answer(const std::string& query) {
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK)
    return {};
  ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
  std::string name;
  ldns_rr_type type = LDNS_RR_TYPE_A;
  if (question) {
    char* n = ldns_rdf2str(ldns_rr_owner(question));
    name = lower(n ? n : "");
    std::free(n);
    type = ldns_rr_get_type(question);
  }
  {
    std::lock_guard lk(m_);
    questions_.push_back(name + " " +
                         (type == LDNS_RR_TYPE_AAAA ? "AAAA"
                          : type == LDNS_RR_TYPE_A  ? "A"
                                                    : "?"));
  }
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, ldns_pkt_id(q));
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, ldns_pkt_rd(q));
  ldns_pkt_set_ra(p, true);
  if (question) ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  auto it = table_.find(name);
  if (it == table_.end()) {
    ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN);
  } else {
    for (const auto& line : it->second) {
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, line.c_str(), 60, nullptr, nullptr) != LDNS_STATUS_OK) continue;
      if (ldns_rr_get_type(rr) == type) {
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

asio::awaitable<void> DotServer::serve(tcp::socket sock) {
  try {
    asio::ssl::stream<tcp::socket> s(std::move(sock), tls_);
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    for (;;) {
      unsigned char len[2];
      co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
      std::string msg((len[0] << 8) | len[1], '\0');
      co_await asio::async_read(s, asio::buffer(msg), asio::use_awaitable);
      std::string a = answer(msg);
      std::string framed;
      framed.push_back(static_cast<char>(a.size() >> 8));
      framed.push_back(static_cast<char>(a.size() & 0xff));
      framed += a;
      co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

// --- silent peer -------------------------------------------------------------

SilentServer::SilentServer(const std::string& host) {
  port_ = listenOn(acceptor_, host);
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
  auto s = std::make_shared<tcp::socket>(io_);
  acceptor_.async_accept(*s, [this, s](const asio::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lk(m_);
      ++accepted_;
      held_.push_back(s);
    }
    accept();
  });
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool waitForListener(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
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

DeployScope::DeployScope(const std::function<void(deploy::DeploymentConfig&)>& edit) {
  deploy::DeploymentConfig c = deploy::defaults();
  // Nothing in a test may reach a public address: every resolver and host
  // points at a closed loopback port unless the test says otherwise.
  std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  c.BackendHosts = {dead};
  c.BackendDiscoveryDomain = "discovery.test";
  c.MeshBackendHost = "mesh.test";
  c.MeshDnsServers = {"[::1]:" + std::to_string(closedPort("::1"))};
  c.PublicResolvers = {dead};
  c.DotEndpoints = {{dead, "dot.test"}};
  edit(c);
  deploy::setCurrent(std::move(c));
}

DeployScope::~DeployScope() {
  deploy::setCurrent(deploy::defaults());
}

LogCapture::LogCapture()
    : m_(std::make_shared<std::mutex>()), lines_(std::make_shared<std::vector<std::string>>()) {
  logging::setSink([m = m_, l = lines_](std::string_view line) {
    std::lock_guard lk(*m);
    l->emplace_back(line);
  });
  logging::setLevel(logging::Level::Debug);
}

LogCapture::~LogCapture() {
  logging::setSink(nullptr);
  logging::setLevel(logging::Level::Info);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(*m_);
  return *lines_;
}

bool LogCapture::contains(const std::string& needle) const {
  auto ls = lines();
  return std::any_of(ls.begin(), ls.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace velmora::apitest
