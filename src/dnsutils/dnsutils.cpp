/*
 * Looks up DNS records in two ways. GetDNSRecordsYgg asks the mesh resolvers one after another
 * over UDP, each within its own five-second budget; it answers IP literals without a query and
 * keeps only records of the asked type. GetDNSRecords races every public resolver over both UDP
 * and TCP at once under one shared five-second budget; it takes the first non-empty answer and
 * cancels the rest, or else reports the last error. GetTXTFromDomain and ParseRecordType are small
 * helpers built on these.
 */
#include "dnsutils/dnsutils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>

#include <asio/ip/address.hpp>

#include "base/chan.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/sync.h"
#include "dnsutils/exchange.h"
#include "dnsutils/message.h"

namespace velmora::dnsutils {
namespace {

using namespace std::chrono_literals;

constexpr auto kMeshBudget = 5s;
constexpr auto kMeshExchangeTimeout = 5s;
// kRaceBudget bounds the whole race, while the two three-second values bound each single exchange;
// the mesh path passes its one timeout for both exchange values.
constexpr auto kRaceBudget = 5s;
constexpr auto kRaceTimeout = 3s;
constexpr auto kRaceDialTimeout = 3s;

std::string trimSpace(const std::string& s) {
  auto b = std::find_if_not(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
  auto e = std::find_if_not(s.rbegin(), s.rend(), [](unsigned char c) { return std::isspace(c); });
  // For an all-space string, b ends at end() and e.base() at begin(), so b is not before e.base()
  // and the result is empty.
  return b < e.base() ? std::string(b, e.base()) : std::string();
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An IP literal is answered without a query; nullopt when `domain` is a name.
std::optional<Result<std::vector<std::string>>> literalAnswer(const std::string& domain,
                                                              std::uint16_t recordType) {
  std::error_code ec;
  auto addr = asio::ip::make_address(domain, ec);
  if (ec) return std::nullopt;
  const bool v4 = addr.is_v4() || addr.to_v6().is_v4_mapped();
  using R = Result<std::vector<std::string>>;
  if (recordType == TypeA) {
    if (!v4) return R(fail("input is IPv6, but requested record type is A"));
    auto a4 = addr.is_v4() ? addr.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return R(std::vector<std::string>{a4.to_string()});
  }
  if (recordType == TypeAAAA) {
    if (v4) return R(fail("input is IPv4, but requested record type is AAAA"));
    return R(std::vector<std::string>{addr.to_string()});
  }
  // Any other type, such as TXT, on a literal fails here instead of being sent as a query.
  return R(fail(sformat("input is an IP address, unsupported query type for direct return: %d", recordType)));
}

// Only the asked type, TXT strings space-joined, MX host alone, SRV target first.
std::vector<std::string> meshTexts(const Response& r, std::uint16_t recordType) {
  std::vector<std::string> out;
  for (const auto& a : r.answers) {
    if (a.type != recordType) continue;
    switch (a.type) {
      case TypeA:
      case TypeAAAA:
        out.push_back(a.address);
        break;
      case TypeTXT:
        out.push_back(joined(a.txt, " "));
        break;
      case TypeNS:
      case TypeCNAME:
      case TypePTR:
      case TypeMX:
        out.push_back(a.name);
        break;
      case TypeSRV:
        // An SRV record with target "srv.example", port 443, priority 10 and weight 5 gives
        // "srv.example 443 10 5".
        out.push_back(sformat("%s %d %d %d", a.name, a.port, a.priority, a.weight));
        break;
      default:
        break;
    }
  }
  return out;
}

// Every A, AAAA, TXT, NS, MX and SRV answer whatever was asked; TXT strings
// joined without separator, MX with its preference, SRV target last.
std::vector<std::string> raceTexts(const Response& r) {
  std::vector<std::string> out;
  for (const auto& a : r.answers) {
    switch (a.type) {
      case TypeA:
      case TypeAAAA:
        out.push_back(a.address);
        break;
      case TypeTXT:
        out.push_back(joined(a.txt, ""));
        break;
      case TypeNS:
        out.push_back(a.name);
        break;
      case TypeMX:
        out.push_back(sformat("%d %s", a.preference, a.name));
        break;
      case TypeSRV:
        // The same SRV record gives "10 5 443 srv.example" here, the reverse of the mesh layout.
        out.push_back(sformat("%d %d %d %s", a.priority, a.weight, a.port, a.name));
        break;
      default:
        break;
    }
  }
  return out;
}

// "ip" means port 53; "ip:port" and "[ipv6]:port" keep theirs.
std::string resolverAddress(const std::string& entry, const std::string& defaultPort) {
  std::string host, port;
  // A port already in the entry is kept, otherwise the default applies; a bracketed IPv6 address
  // without a port has its brackets stripped so the bare host goes to joinHostPort.
  if (splitHostPort(entry, host, port)) return joinHostPort(host, port.empty() ? defaultPort : port);
  if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') {
    return joinHostPort(entry.substr(1, entry.size() - 2), defaultPort);
  }
  return joinHostPort(entry, defaultPort);
}

}  // namespace

Result<std::vector<std::string>> GetDNSRecordsYgg(const Context& ctx, const ResolverSettings& resolvers,
                                                  const std::string& domain, std::uint16_t recordType) {
  if (domain.empty()) return fail("domain is empty");
  if (auto lit = literalAnswer(domain, recordType)) return std::move(*lit);

  auto query = buildQuery(domain, recordType);
  if (!query) return fail(query.error());

  std::optional<Error> lastErr;
  // Servers are tried in list order; each failure is remembered and the next server tried, so only
  // the last failure is reported.
  for (const auto& raw : resolvers.mesh) {
    std::string server = trimSpace(raw);
    if (server.empty()) continue;
    // A bare host gets port 53; any entry containing a colon, a bare IPv6 address included, is
    // used as it stands.
    if (server.find(':') == std::string::npos) server += ":53";

    // Each server gets a fresh five-second budget derived from ctx, so cancelling ctx still stops
    // the current exchange.
    ScopedContext budget(ctx, kMeshBudget);
    ExchangeOptions opts{"udp", kMeshExchangeTimeout, kMeshExchangeTimeout};
    auto wire = exchange(budget.ctx(), server, query->wire, opts);
    if (!wire) {
      lastErr = errorf("dns server %s: %w", server, wire.error());
      continue;
    }
    if (wire->empty()) {
      lastErr = Error(sformat("dns server %s: empty response", server));
      continue;
    }
    auto resp = parseResponse(*wire);
    if (!resp) {
      lastErr = errorf("dns server %s: %w", server, resp.error());
      continue;
    }
    // A non-zero rcode such as NXDOMAIN moves on to the next server rather than ending the lookup.
    if (resp->rcode != 0) {
      lastErr = Error(sformat("dns server %s: rcode=%s", server, rcodeName(resp->rcode)));
      continue;
    }
    auto texts = meshTexts(*resp, recordType);
    if (texts.empty()) {
      lastErr = Error(sformat("dns server %s: no records found", server));
      continue;
    }
    return texts;
  }
  if (lastErr) return fail(*lastErr);
  // Reached only when every entry was blank after trimming.
  return fail("no usable dns servers");
}

Result<std::vector<std::string>> GetDNSRecords(const Context& ctx, const ResolverSettings& resolvers,
                                               const std::string& domain, std::uint16_t recordType) {
  auto query = buildQuery(domain, recordType);
  if (!query) return fail(query.error());

  struct Shared {
    Chan<std::vector<std::string>> result{1};
    Chan<Error> errors;
    std::vector<std::uint8_t> wire;
    explicit Shared(std::size_t attempts) : errors(attempts) {}
  };
  static const std::pair<const char*, const char*> kTransports[] = {{"udp", "53"}, {"tcp", "53"}};

  std::vector<std::pair<std::string, const char*>> attempts;  // address, network
  // Each resolver entry yields two attempts, one over UDP and one over TCP, both on port 53 unless
  // the entry names a port.
  for (const auto& entry : resolvers.publicResolvers) {
    for (const auto& [network, port] : kTransports) {
      attempts.emplace_back(resolverAddress(trimSpace(entry), port), network);
    }
  }
  // errors gets one slot per attempt, so no attempt's try_send on it finds the channel full; the
  // max with 1 keeps the capacity above zero when no resolvers are configured.
  auto shared = std::make_shared<Shared>(std::max<std::size_t>(attempts.size(), 1));
  shared->wire = std::move(query->wire);

  // Declared before the budget guard: on return the budget is cancelled
  // first, which ends the attempts still running, and then they are joined.
  TaskGroup tasks;
  auto [budget, cancelBudget] = withTimeout(ctx, kRaceBudget);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelGuard{cancelBudget};

  auto wg = std::make_shared<WaitGroup>();
  wg->add(static_cast<int>(attempts.size()));
  for (const auto& [address, network] : attempts) {
    tasks.go([shared, wg, address, network, budget, cancelBudget] {
      ExchangeOptions opts{network, kRaceTimeout, kRaceDialTimeout};
      auto wire = exchange(budget, address, shared->wire, opts);
      std::optional<Error> err;
      if (!wire) {
        err = errorf("%s/%s: %w", address, network, wire.error());
      } else if (auto resp = parseResponse(*wire); !resp) {
        err = errorf("%s/%s: %w", address, network, resp.error());
      } else if (auto texts = raceTexts(*resp); texts.empty()) {
        err = Error(sformat("%s/%s: no records", address, network));
      } else if (shared->result.try_send(std::move(texts))) {
        cancelBudget();
      }
      if (err) shared->errors.try_send(*err);
      wg->done();
    });
  }
  // This task waits for every attempt and then closes errors; that close is what ends the drain
  // loop at the bottom.
  tasks.go([shared, wg] {
    wg->wait();
    shared->errors.close();
  });

  if (auto texts = shared->result.recv(budget)) return std::move(*texts);
  // The winner cancels the budget only after filling the slot, so a list
  // that arrived together with the budget's end is still taken.
  if (auto texts = shared->result.try_recv()) return std::move(*texts);

  // Starts from the budget's own error, or deadline exceeded when there is none; each attempt
  // error received then replaces it, so the last one read is reported.
  Error last = budget.err().value_or(ErrDeadlineExceeded());
  while (auto e = shared->errors.recv()) last = *e;
  return fail(sformat("DNS lookup failed: %v", last));
}

Result<std::string> GetTXTFromDomain(const ResolverSettings& resolvers, const std::string& domain) {
  // Uses its own five-second budget taken from the background context rather than a caller's; an
  // empty answer list gives an empty string, otherwise the first record, whatever its type.
  ScopedContext budget(Context::background(), 5s);
  auto texts = GetDNSRecords(budget.ctx(), resolvers, domain, TypeTXT);
  if (!texts) return fail(texts.error());
  if (texts->empty()) return std::string();
  return texts->front();
}

Result<std::uint16_t> ParseRecordType(std::string_view text) {
  static const std::pair<const char*, std::uint16_t> kNames[] = {
      {"A", TypeA},   {"NS", TypeNS},   {"CNAME", TypeCNAME}, {"PTR", TypePTR},
      {"MX", TypeMX}, {"TXT", TypeTXT}, {"AAAA", TypeAAAA},   {"SRV", TypeSRV}};
  std::string upper(text);
  // Matching is case-insensitive, so "aaaa" finds TypeAAAA.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [name, type] : kNames) {
    if (upper == name) return type;
  }
  // Limiting the text to five digits keeps stoul from overflowing: "65535" passes, while "65536"
  // fails the range test and "123456" fails the length test.
  if (!upper.empty() && upper.size() <= 5 &&
      std::all_of(upper.begin(), upper.end(), [](unsigned char c) { return std::isdigit(c); })) {
    unsigned long v = std::stoul(upper);
    if (v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return fail(sformat("unknown record type %q", text));
}

}  // namespace velmora::dnsutils
