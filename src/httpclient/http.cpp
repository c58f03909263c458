/*
 * Implements an HTTP client on top of libcurl. Each send runs one easy handle per hop inside a
 * private multi handle, follows redirects in its own loop, and turns libcurl failures into the
 * client's errors. All callbacks of a hop share one Transfer record, which carries the context,
 * the dial hook, the header and body buffers, and the flags that say why a transfer stopped. The
 * client-owned Impl holds the options, a lazily loaded root store, and a curl share handle for
 * connections and TLS sessions, guarded by one mutex per lock kind. The proxy mode and the
 * optional dialler together decide which sockets libcurl connects itself.
 */
#include "httpclient/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "base/format.h"
#include "tlsutils/roots.h"

namespace velmora::httpclient {
namespace {

std::string lower(std::string s) {
  // Lowers ASCII only, byte by byte. The unsigned char cast keeps tolower defined for bytes above
  // 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive, and the first match wins. An absent header and an empty value both give "".
std::string findHeader(const std::vector<Header>& hs, const std::string& name) {
  auto n = lower(name);
  for (const auto& [k, v] : hs) {
    if (lower(k) == n) return v;
  }
  return {};
}

void globalInit() {
  static std::once_flag once;
  // curl_global_init must run before other libcurl use and is not thread-safe, so call_once makes
  // the first caller run it exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};

struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
};

Result<UrlParts> parseUrl(const std::string& url) {
  CurlUrl cu;
  if (!cu.u) return fail("cannot allocate a URL");
  if (auto rc = curl_url_set(cu.u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return fail(sformat("parse %q: %s", url, curl_url_strerror(rc)));
  }
  UrlParts p;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) -> bool {
    char* v = nullptr;
    if (curl_url_get(cu.u, part, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, p.scheme, 0)) return fail(sformat("parse %q: missing scheme", url));
  p.scheme = lower(p.scheme);
  if (p.scheme != "http" && p.scheme != "https") {
    return fail(sformat("unsupported protocol scheme %q", p.scheme));
  }
  if (!get(CURLUPART_HOST, p.host, 0) || p.host.empty()) return fail(sformat("parse %q: missing host", url));
  // libcurl returns IPv6 literals in brackets; dropping them lets the host be compared and dialled
  // as a bare address.
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  if (auto pct = p.host.find('%'); pct != std::string::npos && p.host.find(':') != std::string::npos) {
    p.host = p.host.substr(0, pct);  // zone ids are not dialled
  }
  get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  return p;
}

Result<std::string> resolveReference(const std::string& base, const std::string& ref) {
  CurlUrl cu;
  if (curl_url_set(cu.u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_set(cu.u, CURLUPART_URL, ref.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return fail(sformat("failed to parse Location header %q", ref));
  }
  char* v = nullptr;
  if (curl_url_get(cu.u, CURLUPART_URL, &v, 0) != CURLUE_OK) return fail(sformat("bad redirect %q", ref));
  std::string out = v;
  curl_free(v);
  return out;
}

// Used in error prefixes: "POST" becomes "Post", and an empty method becomes "Get".
std::string methodTitle(const std::string& m) {
  if (m.empty()) return "Get";
  std::string out = lower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (lower(host) == "localhost") return true;
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

std::string envValue(const char* upper, const char* lowerName) {
  // The upper-case variable wins; a variable that is set but empty counts as unset.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

// The standard proxy environment variables: the scheme's proxy unless
// NO_PROXY names the host; loopback is never proxied.
std::string environmentProxy(const UrlParts& u) {
  std::string proxy =
      u.scheme == "https" ? envValue("HTTPS_PROXY", "https_proxy") : envValue("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || isLoopbackHost(u.host)) return {};
  std::string noProxy = envValue("NO_PROXY", "no_proxy");
  std::string host = lower(u.host);
  std::size_t pos = 0;
  // Walks NO_PROXY's comma-separated entries. With " .Example.com:8080 , foo" and host
  // "api.example.com", the first entry is trimmed and lowered, loses its single-colon port, and
  // drops its leading dot. It then matches as a dotted suffix, so the request goes without a
  // proxy.
  while (pos <= noProxy.size()) {
    auto comma = noProxy.find(',', pos);
    std::string entry = noProxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = lower(entry);
    // Only a single colon is cut as a port, so IPv6 entries with several colons are kept whole.
    if (auto c = entry.rfind(':'); c != std::string::npos && entry.find(':') == c) entry = entry.substr(0, c);
    if (entry == "*") return {};
    if (!entry.empty()) {
      std::string bare = entry[0] == '.' ? entry.substr(1) : entry;
      if (host == bare) return {};
      // Requiring a dot before the suffix stops "badexample.com" from matching "example.com".
      if (host.size() > bare.size() && host.compare(host.size() - bare.size(), bare.size(), bare) == 0 &&
          host[host.size() - bare.size() - 1] == '.') {
        return {};
      }
    }
    // The loop condition `pos <= size` means an empty entry after a trailing comma is still read
    // once before this break.
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // A scheme-less value such as "host:3128" is taken as an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// The pool is read for the first TLS connection only, so a client that never
// leaves plain HTTP (the engine probe) does not load it.
struct LazyRoots {
  std::once_flag once;
  RootStore store;
  std::string extraBundle;

  const RootStore& get() {
    std::call_once(once, [this] {
      // Roots passed in the options are kept as they are; only an empty store triggers loading,
      // together with the extra bundle.
      if (!store) store = tlsutils::loadRootStore(extraBundle);
    });
    return store;
  }
};

struct Slist {
  curl_slist* l = nullptr;
  ~Slist() { curl_slist_free_all(l); }
  void add(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
};

// Rounded up: libcurl's time-out must not fire before the deadline it
// stands for, or its failure would not read as the deadline's.
long millis(Clock::duration d) {
  // Rounds up, so 1.2 ms becomes 2 ms. Zero or negative durations become 1 ms, because libcurl
  // reads 0 as "no time-out".
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<long long>(ms, 1));
}

}  // namespace

const Error& ErrResponseBody() {
  // Every call returns the same static instance.
  static const Error e("error reading the response body");
  return e;
}

std::string HttpRequest::header(const std::string& name) const {
  return findHeader(headers, name);
}
std::string HttpResponse::header(const std::string& name) const {
  return findHeader(headers, name);
}

Result<HttpRequest> newRequest(const std::string& method, const std::string& url, std::string body) {
  globalInit();
  if (auto p = parseUrl(url); !p) return fail(p.error());
  HttpRequest r;
  r.method = method.empty() ? "GET" : method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

// Takes the descriptor out of the asio socket, so that socket no longer closes it.
DialedSocket::DialedSocket(asio::ip::tcp::socket&& s) : fd_(s.release()) {}

DialedSocket& DialedSocket::operator=(DialedSocket&& o) noexcept {
  if (this != &o) {
    // The old descriptor moves into a temporary, whose destructor closes it.
    DialedSocket gone(std::move(*this));
    fd_ = std::exchange(o.fd_, kNone);
  }
  return *this;
}

DialedSocket::~DialedSocket() {
  // A moved-from or released socket holds kNone and closes nothing.
  if (fd_ == kNone) return;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.assign(asio::ip::tcp::v6(), fd_, ec);  // closed by the socket's destructor
}

struct HttpClient::Impl {
  TransportOptions opts;
  LazyRoots roots;
  CURLSH* share = nullptr;
  // One mutex per curl lock-data kind, indexed by the enum's value. The share handle's lock and
  // unlock callbacks take and release them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[static_cast<std::size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Impl*>(p)->locks[static_cast<std::size_t>(d)].unlock();
  }
};

namespace {

// Per-hop state that every libcurl callback reaches through its user pointer. It lives on send's
// stack while perform runs.
struct Transfer {
  const TransportOptions* opts = nullptr;
  Context ctx = Context::background();
  std::string host, port;
  bool viaProxy = false;
  // Tells sockOpt whether the socket just opened is already connected.
  bool lastDialed = false;
  std::optional<Error> dialErr;
  std::optional<Clock::time_point> sentAt;
  bool gotHeaders = false;
  bool headersDone = false;  // the final response's header block has ended
  bool headerTimedOut = false;
  bool canceled = false;
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

// libcurl calls this for each socket it needs. A direct connection with a dialler gets the
// dialler's connected socket, and release hands its ownership to libcurl. A dial failure is stored
// so that send reports it in place of libcurl's generic connect error.
curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  // Reset on every call, so an earlier dial cannot mark a plain socket as connected.
  t->lastDialed = false;
  if (purpose == CURLSOCKTYPE_IPCXN && t->opts->dial && !t->viaProxy) {
    auto r = t->opts->dial(t->ctx, t->host, t->port);
    if (!r) {
      t->dialErr = r.error();
      return CURL_SOCKET_BAD;
    }
    t->lastDialed = true;
    return static_cast<curl_socket_t>(r->release());
  }
  // libcurl connects this one itself (system resolution or the proxy).
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  // Opens an unconnected socket of the address's family; libcurl then connects it.
  s.open(addr->family == asio::ip::tcp::v6().family() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  if (ec) {
    t->dialErr = Error(sformat("socket: %s", ec.message()));
    return CURL_SOCKET_BAD;
  }
  return static_cast<curl_socket_t>(s.release());
}

int sockOpt(void* p, curl_socket_t, curlsocktype) {
  // ALREADY_CONNECTED makes libcurl skip its own connect for dialled sockets.
  return static_cast<Transfer*>(p)->lastDialed ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

int prereq(void* p, char*, char*, int, int) {
  // Records when the request is about to go out; the response-header time-out is measured from
  // this moment.
  static_cast<Transfer*>(p)->sentAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A non-zero return aborts the transfer, and the flags record why so send can name the cause.
// Checks happen only at libcurl's progress calls, so a 10 s header time-out fires at the first
// call after 10 s without a status line.
int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->ctx.done()) {
    t->canceled = true;
    return 1;
  }
  auto rht = t->opts->responseHeaderTimeout;
  if (rht > Clock::duration::zero() && t->sentAt && !t->gotHeaders && Clock::now() - *t->sentAt > rht) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

// Called once per header line, interim responses included. A status line clears the list, so after
// "100 Continue" followed by "200" only the 200's headers remain. A blank line ends the block, and
// other lines without a colon are dropped. Names stay as sent, and only leading blanks are cut
// from values.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new response (after 100 Continue)
    t->gotHeaders = true;
    t->headersDone = false;
  } else if (line.empty()) {
    t->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    t->headers.emplace_back(line.substr(0, colon), v);
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  // The whole body is kept in memory; returning the full size tells libcurl every byte was taken.
  static_cast<Transfer*>(p)->body.append(data, size * n);
  return size * n;
}

// Runs when libcurl sets up a TLS context, so the roots load at the first TLS connection only. A
// failed install aborts the handshake with a certificate error.
CURLcode sslSetup(CURL*, void* sslctx, void* p) {
  const auto& roots = static_cast<LazyRoots*>(p)->get();
  return tlsutils::installRootCAs(static_cast<SSL_CTX*>(sslctx), roots) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one transfer. libcurl would notice a cancelled context only at its
// next progress call, up to a second later; the wake-up ends the wait now.
CURLcode perform(CURL* h, Transfer& t) {
  // A multi handle of its own lets the cancel callback wake this transfer's wait.
  std::unique_ptr<CURLM, MultiFree> m(curl_multi_init());
  if (!m || curl_multi_add_handle(m.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  struct Remove {
    CURLM* m;
    CURL* h;
    ~Remove() { curl_multi_remove_handle(m, h); }
  } remove{m.get(), h};
  // Short, as cancel callbacks must be: curl_multi_wakeup only writes to a
  // socket pair.
  auto reg = t.ctx.onCancel([mp = m.get()] { curl_multi_wakeup(mp); });
  for (;;) {
    int running = 0;
    // A failure at the multi level is reported as a receive error.
    if (curl_multi_perform(m.get(), &running) != CURLM_OK) return CURLE_RECV_ERROR;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.get(), &queued)) {
      // The DONE message carries the easy handle's own result code.
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    // Checked after every perform round, so a wake-up from the cancel callback ends the loop at
    // once.
    if (t.ctx.done()) {
      t.canceled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Sleeps until socket activity, a wake-up, or at most one second.
    curl_multi_poll(m.get(), nullptr, 0, 1000, nullptr);
  }
}

}  // namespace

HttpClient::HttpClient(TransportOptions opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(opts);
  // Roots given in the options seed the lazy store; a null share handle simply leaves connections
  // unshared.
  impl_->roots.store = impl_->opts.roots;
  impl_->roots.extraBundle = impl_->opts.extraRootCAFile;
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    // Connections and TLS sessions are shared by all transfers of this client, so later sends can
    // reuse them. The callbacks get Impl's address, which stays stable because Impl lives on the
    // heap.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const TransportOptions& HttpClient::options() const {
  return impl_->opts;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& original) const {
  const auto& o = impl_->opts;
  // Works on a copy because redirects rewrite its method, body, headers and URL.
  HttpRequest req = original;
  std::optional<Clock::time_point> deadline;
  bool clientDeadline = false;
  if (o.timeout > Clock::duration::zero()) {
    deadline = Clock::now() + o.timeout;
    clientDeadline = true;
  }
  // The earlier deadline wins, and clientDeadline records whose it is. For example, with a 30 s
  // client time-out and a context deadline 10 s away, the context wins and clientDeadline becomes
  // false.
  if (auto d = req.ctx.deadline(); d && (!deadline || *d < *deadline)) {
    deadline = d;
    clientDeadline = false;
  }
  // Dials run under the request's context bounded by the client's time-out.
  Context ctx = req.ctx;
  CancelFunc cancel = [] {};
  // The derived context expires at the deadline, and OnExit calls cancel on every return path.
  if (deadline) std::tie(ctx, cancel) = withDeadline(req.ctx, *deadline);
  struct OnExit {
    CancelFunc& f;
    ~OnExit() { f(); }
  } onExit{cancel};

  auto failWith = [&](const Error& cause) {
    return fail(errorf("%s %q: %w", methodTitle(req.method), req.url, cause));
  };

  for (int redirects = 0;; ++redirects) {
    auto parts = parseUrl(req.url);
    if (!parts) return failWith(parts.error());
    Transfer t;
    t.opts = &o;
    t.ctx = ctx;
    t.host = parts->host;
    t.port = parts->port;

    // Each hop uses a fresh easy handle; connection reuse comes from the share handle.
    CURL* h = curl_easy_init();
    if (!h) return failWith(Error("cannot start a transfer"));
    struct EasyFree {
      CURL* h;
      ~EasyFree() { curl_easy_cleanup(h); }
    } easyFree{h};
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist headers, resolve;

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from relying on signals, which a multi-threaded process needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // The path is sent exactly as written, matching how parseUrl reads it.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Redirects are followed by this loop, which controls the method change and which credentials
    // get dropped.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // A body is set whenever one is given, and for every method other than GET, HEAD and DELETE
    // even when empty; a bodiless POST sends Content-Length 0. A bare "Content-Type:" suppresses
    // libcurl's default form type.
    if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD" && req.method != "DELETE")) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      if (req.header("Content-Type").empty()) headers.add("Content-Type:");
    }
    for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);
    // Empty "Accept:" and "Expect:" entries remove libcurl's default headers of those names, so no
    // 100-continue wait happens.
    headers.add("Accept:");
    headers.add("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
    // Advertises gzip and has libcurl decode it, so the body handed back is already decompressed.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    // HTTP/2 is offered only over TLS; otherwise HTTP/1.1 is used.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Without a CA file or path, verification relies only on the roots that sslSetup installs.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &sslSetup);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &impl_->roots);

    if (o.connectTimeout > Clock::duration::zero()) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(o.connectTimeout));
    }
    // Set from the time left at this hop, so all redirects share one deadline; after 12 s of a 30
    // s deadline, this hop gets 18000 ms.
    if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(*deadline - Clock::now()));
    if (o.keepAlive > Clock::duration::zero()) {
      long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.keepAlive).count());
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
    }
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(o.expectContinueTimeout));
    // Idle connections older than this are not reused.
    if (o.idleConnTimeout > Clock::duration::zero()) {
      curl_easy_setopt(
          h, CURLOPT_MAXAGE_CONN,
          static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.idleConnTimeout).count()));
    }
    if (o.maxIdleConns > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(o.maxIdleConns));

    std::string proxy;
    if (o.proxy == TransportOptions::Proxy::Socks5) {
      // socks5h makes the proxy resolve host names itself.
      proxy = "socks5h://" + o.socks5Address;
    } else if (o.proxy == TransportOptions::Proxy::Environment) {
      proxy = environmentProxy(*parts);
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" turns the environment's proxy off
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // NO_PROXY was applied above; it must not bypass SOCKS5
    t.viaProxy = !proxy.empty();

    if (o.dial && !t.viaProxy) {
      asio::error_code ec;
      // A literal IP host needs no placeholder: libcurl uses it directly, and openSocket still
      // hands over the dialler's socket.
      asio::ip::make_address(t.host, ec);
      // The dialler resolves when it connects; libcurl must not ask the
      // system, so it is given a placeholder it never connects to.
      if (ec) {
        // The fake entry stops libcurl from resolving the name, while openSocket ignores the
        // address and dials the real host.
        resolve.add(sformat("%s:%s:127.0.0.1", t.host, t.port));
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.l);
      }
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &sockOpt);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode rc = perform(h, t);
    if (rc != CURLE_OK) {
      // Causes are tried in a fixed order: dialler error, header time-out, client deadline,
      // cancellation, context deadline, then libcurl's own text.
      auto cause = [&]() -> Error {
        bool pastDeadline = deadline && Clock::now() >= *deadline;
        if (t.dialErr) return *t.dialErr;
        if (t.headerTimedOut) return Error("http: timeout awaiting response headers");
        // The derived context is cancelled at the deadline, so cancellation after the deadline
        // counts as the time-out.
        if ((rc == CURLE_OPERATION_TIMEDOUT || t.canceled) && pastDeadline && clientDeadline) {
          return errorf("%w (client time-out exceeded)", ErrDeadlineExceeded());
        }
        // The caller's own context error comes first, then the derived context's error, then a
        // generic cancellation.
        if (t.canceled) return req.ctx.err().value_or(ctx.err().value_or(ErrCanceled()));
        if (rc == CURLE_OPERATION_TIMEDOUT && pastDeadline) return ErrDeadlineExceeded();
        return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
      }();
      // A failure after the final header block ended happened while reading the body, so
      // ErrResponseBody is attached to the cause for callers to detect.
      if (t.headersDone) cause = Error(cause.message(), {cause, ErrResponseBody()});
      return failWith(cause);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse resp;
    resp.status = static_cast<int>(status);
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.url = req.url;

    // Other statuses, and redirects without a Location header, are returned as ordinary responses.
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location = resp.header("Location");
    if (!redirect || location.empty()) return resp;
    // At most 10 redirects are followed; an 11th fails.
    if (redirects + 1 > 10) return failWith(Error("stopped after 10 redirects"));
    auto next = resolveReference(req.url, location);
    if (!next) return failWith(next.error());
    auto nextParts = parseUrl(*next);
    if (!nextParts) return failWith(nextParts.error());
    // 301, 302 and 303 turn any method other than GET or HEAD into a bodiless GET, while 307 and
    // 308 keep the method and body. For example, a POST answered with 302 is re-sent as GET.
    if (status != 307 && status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const Header& hd) { return lower(hd.first) == "content-type"; });
    }
    // Credentials go only to the same host or its subdomains.
    std::string from = lower(parts->host), to = lower(nextParts->host);
    // From "example.com" to "api.example.com" the credentials are kept. To "example.org", or from
    // "api.example.com" back to "example.com", they are removed.
    bool sameDomain = to == from || (to.size() > from.size() && to.ends_with("." + from));
    if (!sameDomain) {
      std::erase_if(req.headers, [](const Header& hd) {
        auto k = lower(hd.first);
        return k == "authorization" || k == "www-authenticate" || k == "cookie" || k == "cookie2";
      });
    }
    req.url = *next;
  }
}

}  // namespace velmora::httpclient
