/*
 * Two resolvers answer A and AAAA queries for the transports. The mesh one sends each query over a
 * UDP socket connected by dialMeshDNS and retries time-outs. The DNS-over-TLS one opens a fresh
 * connection per query through raceDotEndpoints, which races TCP+TLS to all endpoints on one
 * io_context. Both share literal handling and lookupBoth, which runs the two query types at once
 * and orders the joined addresses with sortForDialling. That sort compares route availability,
 * scope, label and precedence. Replies are matched to queries by a random 16-bit id.
 */
#include "api/resolvers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/dnswire.h"
#include "base/format.h"
#include "base/hostport.h"

namespace velmora::api {
namespace {

using netio::tcp;
using netio::udp;

// Each UDP or DoT exchange, including its send and all its reads, must finish within this. A DoT
// race gets the shorter kDotBudget inside it.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr auto kDotBudget = std::chrono::seconds(4);
constexpr auto kMeshDialTimeout = std::chrono::seconds(5);
// Mesh lookups retry once, like a stock stub resolver; a DNS-over-TLS lookup
// is bounded by its one race.
constexpr int kMeshAttempts = 2;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A per-thread generator means the concurrent A and AAAA lookups of lookupBoth need no lock. Only
// the low 16 bits of each draw are kept.
std::uint16_t newId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

Result<std::vector<std::string>> exchangeUdp(const Context& ctx, const std::vector<std::string>& servers,
                                             const std::string& host, std::uint16_t qtype) {
  // The id ties the answer to this query; replies carrying another id are skipped below.
  auto id = newId();
  auto query = dnswire::buildQuery(host, qtype, id);
  if (!query) return fail(query.error());
  asio::io_context io;
  udp::socket sock(io);
  if (auto r = dialMeshDNS(sock, ctx, servers); !r) return fail(errorf("lookup %s: %w", host, r.error()));
  // One deadline covers the send and every receive, so stray datagrams cannot stretch the exchange
  // past five seconds.
  auto deadline = Clock::now() + kExchangeTimeout;
  auto abort = [&] {
    asio::error_code ignored;
    sock.close(ignored);
  };
  auto sent = netio::runOp(io, ctx, deadline, abort, [&](auto complete) {
    sock.async_send(asio::buffer(*query),
                    [complete](const asio::error_code& ec, std::size_t) { complete(ec); });
  });
  if (!sent) return fail(errorf("lookup %s: %w", host, sent.error()));
  // 65535 bytes holds any UDP datagram, so an answer is never cut by the buffer.
  std::string buf(65535, '\0');
  for (;;) {
    std::size_t got = 0;
    auto r = netio::runOp(io, ctx, deadline, abort, [&](auto complete) {
      sock.async_receive(asio::buffer(buf), [&got, complete](const asio::error_code& ec, std::size_t n) {
        got = n;
        complete(ec);
      });
    });
    if (!r) return fail(errorf("lookup %s: %w", host, r.error()));
    std::string msg = buf.substr(0, got);
    if (dnswire::messageId(msg) != id) continue;  // stray or late answer
    return dnswire::parseAddresses(msg, host, qtype);
  }
}

Result<std::vector<std::string>> exchangeDot(const Context& parent,
                                             const std::vector<deploy::DotEndpoint>& endpoints,
                                             Clock::duration dialTimeout, const RootStore& roots,
                                             const std::string& host, std::uint16_t qtype) {
  // The child context caps both the race and the exchange at five seconds. Cancel releases it on
  // every return path.
  auto [ctx, cancel] = withTimeout(parent, kExchangeTimeout);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  auto id = newId();
  auto query = dnswire::buildQuery(host, qtype, id);
  if (!query) return fail(query.error());
  // Each query, including each half of the A and AAAA pair, races for its own connection, which is
  // dropped when this function returns.
  auto conn = raceDotEndpoints(ctx, endpoints, dialTimeout, roots);
  if (!conn) return fail(errorf("lookup %s: %w", host, conn.error()));
  auto& c = **conn;
  auto deadline = Clock::now() + kExchangeTimeout;
  // The parent's deadline may come sooner than five seconds from now.
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);
  std::string framed;
  // DNS over TCP prefixes each message with its length as two big-endian bytes: a 45-byte query is
  // sent as 0x00 0x2d followed by the query.
  framed.push_back(static_cast<char>(query->size() >> 8));
  framed.push_back(static_cast<char>(query->size() & 0xff));
  framed += *query;
  if (auto w = netio::writeAll(c.io, *c.stream, ctx, deadline, framed); !w) {
    return fail(errorf("lookup %s: write tcp %s: %w", host, c.remote, w.error()));
  }
  for (;;) {
    auto len = netio::readExactly(c.io, *c.stream, ctx, deadline, 2);
    if (!len) return fail(errorf("lookup %s: read tcp %s: %w", host, c.remote, len.error()));
    // Bytes 0x01 0x02 give 1*256+2 = 258, the size of the message that follows.
    std::size_t n = (static_cast<unsigned char>((*len)[0]) << 8) | static_cast<unsigned char>((*len)[1]);
    auto msg = netio::readExactly(c.io, *c.stream, ctx, deadline, n);
    if (!msg) return fail(errorf("lookup %s: read tcp %s: %w", host, c.remote, msg.error()));
    // An answer with another id is read in full and dropped, which keeps the stream aligned on the
    // next length prefix.
    if (dnswire::messageId(*msg) != id) continue;
    return dnswire::parseAddresses(*msg, host, qtype);
  }
}

// Texts that are not IP addresses are dropped rather than failing, so the result is never an
// error.
Result<Addresses> toAddresses(const std::vector<std::string>& texts) {
  Addresses out;
  for (const auto& t : texts) {
    asio::error_code ec;
    auto a = asio::ip::make_address(t, ec);
    if (!ec) out.push_back(a);
  }
  return out;
}

// Both families looked up at once; the address lists are joined when either
// answered, the A lookup's error wins when both failed.
Result<Addresses> lookupBoth(const std::function<Result<std::vector<std::string>>(std::uint16_t)>& one,
                             bool ipv6Only) {
  // Both start as empty successes, so with ipv6Only the A side neither fails nor contributes
  // addresses.
  Result<std::vector<std::string>> a4 = std::vector<std::string>{};
  Result<std::vector<std::string>> a6 = std::vector<std::string>{};
  if (ipv6Only) {
    a6 = one(dnswire::kTypeAAAA);
  } else {
    // AAAA runs on its own thread while A runs here. join must come before either result is read.
    std::thread t([&] { a6 = one(dnswire::kTypeAAAA); });
    a4 = one(dnswire::kTypeA);
    t.join();
  }
  // When either side succeeded, its addresses are used and the other side's error is dropped.
  if (!a4 && !a6) return fail(a4.error());
  // With ipv6Only, a4 is always a success, so the line above cannot fire and this line reports the
  // AAAA failure.
  if (ipv6Only && !a6) return fail(a6.error());
  std::vector<std::string> texts;
  if (a4) texts.insert(texts.end(), a4->begin(), a4->end());
  if (a6) texts.insert(texts.end(), a6->begin(), a6->end());
  auto addrs = toAddresses(texts);
  // Two successes with no records yield an empty list, and each caller decides whether that is an
  // error.
  if (addrs) sortForDialling(*addrs);
  return addrs;
}

// nullopt means host is not an IP literal and must be looked up. A literal is returned as it
// stands, except that an IPv4 literal fails under ipv6Only.
std::optional<Result<Addresses>> literal(const std::string& host, bool ipv6Only) {
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (ipv6Only && a.is_v4()) return fail(sformat("address %s: no suitable address found", host));
  return Addresses{a};
}

class MeshResolver : public Resolver {
public:
  explicit MeshResolver(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  Result<Addresses> lookupIP(const Context& ctx, const std::string& host, bool ipv6Only) override {
    if (auto l = literal(host, ipv6Only)) return *l;
    auto r = lookupBoth(
        [&](std::uint16_t qtype) -> Result<std::vector<std::string>> {
          Result<std::vector<std::string>> last = fail("no attempt");
          for (int i = 0; i < kMeshAttempts; ++i) {
            last = exchangeUdp(ctx, servers_, host, qtype);
            // Each query type gets at most two exchanges, so A and AAAA, running in parallel, each
            // take at most about ten seconds.
            if (last || !last.error().is(ErrIOTimeout())) break;  // only time-outs are retried
          }
          return last;
        },
        ipv6Only);
    // An empty answer becomes an error here, whereas the DoT resolver below returns an empty list
    // as a success.
    if (r && r->empty()) return fail(sformat("lookup %s: no such host", host));
    return r;
  }

private:
  std::vector<std::string> servers_;
};

class DotResolver : public Resolver {
public:
  DotResolver(std::vector<deploy::DotEndpoint> endpoints, Clock::duration dialTimeout, RootStore roots)
      : endpoints_(std::move(endpoints)), dialTimeout_(dialTimeout), roots_(std::move(roots)) {}

  Result<Addresses> lookupIP(const Context& ctx, const std::string& host, bool ipv6Only) override {
    if (auto l = literal(host, ipv6Only)) return *l;
    // There is no retry: one exchangeDot per query type, each with its own race.
    return lookupBoth(
        [&](std::uint16_t qtype) { return exchangeDot(ctx, endpoints_, dialTimeout_, roots_, host, qtype); },
        ipv6Only);
  }

private:
  std::vector<deploy::DotEndpoint> endpoints_;
  Clock::duration dialTimeout_;
  RootStore roots_;
};

// --- destination address ordering -----------------------------------------

struct Policy {
  // An address matches a row when its first bits bits equal prefix; precedence and label are then
  // compared by the sort.
  std::array<unsigned char, 16> prefix;
  int bits;
  int precedence;
  int label;
};

std::array<unsigned char, 16> v6(const char* text) {
  // Only ever called with the fixed literals of the table below.
  return asio::ip::make_address_v6(text).to_bytes();
}

const std::vector<Policy>& policyTable() {
  // Rows are ordered by decreasing prefix length, so the first match in classify is the longest.
  // The last row, with 0 bits, matches every address.
  static const std::vector<Policy> t = {
      {v6("::1"), 128, 50, 0},   {v6("::ffff:0:0"), 96, 35, 4}, {v6("::"), 96, 1, 3},
      {v6("2001::"), 32, 5, 5},  {v6("2002::"), 16, 30, 2},     {v6("3ffe::"), 16, 1, 12},
      {v6("fec0::"), 10, 1, 11}, {v6("fc00::"), 7, 3, 13},      {v6("::"), 0, 40, 1},
  };
  return t;
}

std::array<unsigned char, 16> mapped(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

const Policy& classify(const asio::ip::address& a) {
  auto b = mapped(a);
  for (const auto& p : policyTable()) {  // longest prefixes first
    // Whole bytes are compared first, then the leftover high bits. For fc00:: with 7 bits, full is
    // 0, rest is 7 and the mask is 0xfe, so fd12:: matches because 0xfd & 0xfe == 0xfc.
    int full = p.bits / 8, rest = p.bits % 8;
    bool match = std::equal(b.begin(), b.begin() + full, p.prefix.begin());
    if (match && rest) {
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      match = (b[full] & mask) == (p.prefix[full] & mask);
    }
    if (match) return p;
  }
  return policyTable().back();
}

// Smaller numbers mean narrower scope: 2 for loopback and link-local (including IPv4 169.254/16),
// 5 for IPv6 site-local and 14 otherwise. For multicast the scope is the low four bits of the
// second byte, so ff02::1 gives 2.
int scope(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto v = a.to_v4();
    if (v.is_loopback()) return 2;
    auto b = v.to_bytes();
    if (b[0] == 169 && b[1] == 254) return 2;
    return 14;
  }
  auto v = a.to_v6();
  if (v.is_multicast()) return v.to_bytes()[1] & 0x0f;
  if (v.is_loopback() || v.is_link_local()) return 2;
  if (v.is_site_local()) return 5;
  return 14;
}

}  // namespace

// Sorting needs a source address for each destination, found without sending anything;
// destinations with no route sort last.
void sortForDialling(Addresses& addrs) {
  struct Info {
    asio::ip::address dst;
    std::optional<asio::ip::address> src;
  };
  std::vector<Info> infos;
  asio::io_context io;
  for (const auto& a : addrs) {
    Info i{a, std::nullopt};
    // Connecting a UDP socket sends nothing; it tells whether there is a
    // route and which source address it would use.
    udp::socket s(io);
    asio::error_code ec;
    s.open(a.is_v4() ? udp::v4() : udp::v6(), ec);
    // A failure to open, connect or read the local endpoint leaves src empty, which marks the
    // destination unusable.
    if (!ec) s.connect(udp::endpoint(a, 9), ec);
    if (!ec) {
      auto local = s.local_endpoint(ec);
      if (!ec) i.src = local.address();
    }
    infos.push_back(i);
  }
  // stable_sort keeps the resolver's order among addresses that compare equal, so an A result
  // stays ahead of an equal AAAA result.
  std::stable_sort(infos.begin(), infos.end(), [](const Info& x, const Info& y) {
    if (x.src.has_value() != y.src.has_value()) return x.src.has_value();  // usable first
    if (!x.src) return false;
    // A destination whose source address has the same scope beats one whose route would use a
    // source of a different scope.
    bool xs = scope(x.dst) == scope(*x.src), ys = scope(y.dst) == scope(*y.src);
    if (xs != ys) return xs;  // matching scope
    bool xl = classify(x.dst).label == classify(*x.src).label;
    bool yl = classify(y.dst).label == classify(*y.src).label;
    if (xl != yl) return xl;  // matching label
    int xp = classify(x.dst).precedence, yp = classify(y.dst).precedence;
    if (xp != yp) return xp > yp;        // higher precedence
    return scope(x.dst) < scope(y.dst);  // smaller scope
  });
  // infos has one entry per input, so the input is overwritten in place with the same addresses
  // reordered.
  for (std::size_t i = 0; i < infos.size(); ++i) addrs[i] = infos[i].dst;
}

// Servers are tried in order and ctx is checked before each. The socket ends up connected to the
// first server that passes.
Result<void> dialMeshDNS(udp::socket& sock, const Context& ctx, const std::vector<std::string>& dnsServers) {
  if (dnsServers.empty()) return fail("no DNS servers provided");
  std::optional<Error> last;
  for (const auto& server : dnsServers) {
    if (auto e = ctx.err()) return fail(*e);
    std::string host, port;
    if (!splitHostPort(server, host, port)) {
      host = server;
      port = "53";
    }
    std::string addr = joinHostPort(host, port);
    asio::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    unsigned long portNum = 0;
    try {
      portNum = std::stoul(port);
    } catch (...) {
      // An unparsable port becomes 70000, so the range check below rejects it together with real
      // out-of-range ports.
      portNum = 70000;
    }
    // Only native IPv6 passes. Hostnames, IPv4 and v4-mapped addresses fail with "no suitable
    // address found", and the next server is tried.
    if (ec || !ip.is_v6() || ip.to_v6().is_v4_mapped() || portNum > 65535) {
      last = Error(sformat("dial udp6 %s: address %s: no suitable address found", addr, addr));
      continue;
    }
    asio::error_code ignored;
    // A socket left open by an earlier server is closed before being reopened as IPv6.
    sock.close(ignored);
    sock.open(udp::v6(), ec);
    if (!ec) sock.connect(udp::endpoint(ip, static_cast<unsigned short>(portNum)), ec);
    if (ec) {
      last = Error(sformat("dial udp6 %s: connect: %s", addr, lowerFirst(ec.message())));
      continue;
    }
    (void)kMeshDialTimeout;  // a UDP connect does not wait on the network
    return {};
  }
  // The list is not empty and every skipped server set last, so last holds the final server's
  // error.
  return fail(*last);
}

std::shared_ptr<Resolver> newMeshResolver(std::vector<std::string> dnsServers) {
  return std::make_shared<MeshResolver>(std::move(dnsServers));
}

std::shared_ptr<Resolver> newDotResolver(std::vector<deploy::DotEndpoint> endpoints,
                                         Clock::duration dialTimeout, RootStore roots) {
  return std::make_shared<DotResolver>(std::move(endpoints), dialTimeout, std::move(roots));
}

// All attempts share conn's io_context and TLS context. The winning stream is moved into conn,
// which keeps both alive for later writes and reads.
Result<std::unique_ptr<netio::TlsConn>> raceDotEndpoints(const Context& ctx,
                                                         const std::vector<deploy::DotEndpoint>& endpoints,
                                                         Clock::duration dialTimeout,
                                                         const RootStore& roots) {
  auto conn = std::make_unique<netio::TlsConn>();
  if (auto r = netio::configureTls(conn->tls, roots); !r) return fail(r.error());
  auto& io = conn->io;

  // Per-endpoint state: the stream (null when the endpoint was rejected before dialling), its
  // connect timer, the address text for messages, and whether that timer closed the socket.
  struct Attempt {
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
    std::unique_ptr<asio::steady_timer> dialTimer;
    std::string remote;
    bool timedOut = false;
  };
  std::vector<Attempt> attempts(endpoints.size());
  // pending counts the results still to come. Every attempt delivers exactly once, whether it
  // fails before dialling, in connect or in the handshake.
  std::size_t pending = endpoints.size();
  int winner = -1;
  std::optional<Error> lastErr;
  std::optional<Error> over;  // why the budget ended, once it has

  auto budgetEnd = Clock::now() + kDotBudget;
  // The race ends after four seconds or at ctx's deadline, whichever comes first.
  if (auto d = ctx.deadline()) budgetEnd = std::min(budgetEnd, *d);
  asio::steady_timer budget(io);

  // Closing the socket makes a pending connect or handshake complete with an error, and that
  // completion then delivers.
  auto closeAttempt = [&](Attempt& a) {
    if (!a.stream) return;
    asio::error_code ignored;
    a.stream->lowest_layer().close(ignored);
    if (a.dialTimer) a.dialTimer->cancel();
  };
  auto endBudget = [&](Error why) {
    // Only the first reason counts, and once there is a winner the end of the budget is no longer
    // an error.
    if (over || winner >= 0) return;
    over = why;
    for (auto& a : attempts) closeAttempt(a);
  };
  // Each result arrives once; after a winner or the end of the budget a late
  // connection is closed instead of delivered.
  auto deliver = [&](std::size_t i, std::optional<Error> err) {
    --pending;
    if (winner >= 0 || over) {
      closeAttempt(attempts[i]);
    } else if (!err) {
      winner = static_cast<int>(i);
      for (std::size_t j = 0; j < attempts.size(); ++j) {
        if (j != i) closeAttempt(attempts[j]);
      }
    } else {
      lastErr = err;
    }
    // Cancelling the budget timer removes the last work that would keep io.run going. The closed
    // losers still deliver before run returns.
    if (pending == 0 || winner >= 0) budget.cancel();
  };

  budget.expires_at(budgetEnd);
  budget.async_wait([&](const asio::error_code& ec) {
    // A cancelled wait (ec set) is the normal end, not a timeout.
    if (!ec) endBudget(ErrDeadlineExceeded());
  });
  // The cancel callback may come from another thread, so it posts endBudget to the loop.
  auto reg = ctx.onCancel([&] { asio::post(io, [&] { endBudget(ctx.err().value_or(ErrCanceled())); }); });

  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto& a = attempts[i];
    const auto& ep = endpoints[i];
    a.remote = ep.address;
    std::string host, port;
    asio::error_code ec;
    asio::ip::address ip;
    unsigned long portNum = 0;
    // An endpoint address must be an IP literal with a port; a name or a bad port is posted as a
    // failure.
    if (splitHostPort(ep.address, host, port)) {
      ip = asio::ip::make_address(host, ec);
      try {
        portNum = std::stoul(port);
      } catch (...) {
        ec = asio::error::invalid_argument;
      }
    } else {
      ec = asio::error::invalid_argument;
    }
    if (ec || portNum > 65535) {
      // Failures found before dialling are posted rather than delivered at once, so every delivery
      // happens inside io.run after the budget timer is armed.
      asio::post(io, [&, i, addr = ep.address] {
        deliver(i, Error(sformat("dial tcp %s: invalid endpoint address", addr)));
      });
      continue;
    }
    a.stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, conn->tls);
    if (auto r = netio::prepareTlsStream(*a.stream, ep.serverName); !r) {
      asio::post(io, [&, i, e = r.error()] { deliver(i, e); });
      continue;
    }
    tcp::endpoint target(ip, static_cast<unsigned short>(portNum));
    a.dialTimer = std::make_unique<asio::steady_timer>(io);
    // With a zero dialTimeout the timer is created but never armed, so only the budget bounds the
    // connect.
    if (dialTimeout > Clock::duration::zero()) {
      a.dialTimer->expires_after(dialTimeout);
      a.dialTimer->async_wait([&a](const asio::error_code& e) {
        if (e) return;
        a.timedOut = true;
        asio::error_code ignored;
        a.stream->lowest_layer().close(ignored);
      });
    }
    // The dial timer covers only the TCP connect and is cancelled as soon as connect finishes; the
    // handshake is bounded by the budget alone.
    a.stream->lowest_layer().async_connect(target, [&, i](const asio::error_code& e) {
      auto& at = attempts[i];
      at.dialTimer->cancel();
      if (e) {
        // A connect closed by the dial timer, or aborted after the budget ended, reads "i/o
        // timeout". Other errors keep the system's message.
        std::string why = at.timedOut || (over && e == asio::error::operation_aborted)
                              ? std::string("i/o timeout")
                              : "connect: " + lowerFirst(e.message());
        deliver(i, Error(sformat("dial tcp %s: %s", at.remote, why)));
        return;
      }
      at.stream->async_handshake(asio::ssl::stream_base::client, [&, i](const asio::error_code& he) {
        auto& h = attempts[i];
        if (!he) {
          deliver(i, std::nullopt);
          return;
        }
        std::string detail = lowerFirst(he.message());
        // When certificate verification failed, the verify result names the reason and replaces
        // the generic handshake message.
        long vr = SSL_get_verify_result(h.stream->native_handle());
        if (vr != X509_V_OK)
          detail = sformat("failed to verify certificate: %s", X509_verify_cert_error_string(vr));
        deliver(i, Error(sformat("tls: %s (%s)", detail, h.remote)));
      });
    });
  }
  // With no endpoints nothing would cancel the budget timer, and io.run would wait out the whole
  // budget.
  if (endpoints.empty()) budget.cancel();
  io.run();
  reg.reset();
  // A cancel post queued just before unregistering still references this frame and is drained
  // here. The final restart leaves io ready for later runOp calls.
  io.restart();
  io.poll();
  io.restart();

  if (winner >= 0) {
    auto& w = attempts[static_cast<std::size_t>(winner)];
    conn->stream = std::move(w.stream);
    conn->remote = w.remote;
    return conn;
  }
  if (over) {
    // After the budget ended, the last attempt's own error is preferred because it is more
    // specific than the deadline or cancel reason.
    if (lastErr) return fail(*lastErr);
    return fail(*over);
  }
  if (lastErr) return fail(*lastErr);
  // Reached when no attempt delivered an error and the budget did not end, which needs an empty
  // endpoint list.
  return fail("all DoT endpoints failed");
}

}  // namespace velmora::api
