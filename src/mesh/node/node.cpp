/*
 * Runs an external mesh node program as a child process and manages its peers. A peersManager
 * turns host names into tls and quic peer URLs. Each peer resolves its host through the mesh
 * lookup, falling back to the public one, and gains password and sni query keys. StartNode sets
 * the order: a fresh config and key pair, the peer list, the adapter filter, the child start, a
 * TUN check, a wait, then AddPeersInit, which swaps name URLs for address URLs and restarts the
 * child when the set of hosts changed. The Node's mutex guards the config, the peer lists, the
 * child handle and the flags, while admin-socket calls run outside it.
 */
#include "mesh/node/node.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/log.h"
#include "dnsutils/dnsutils.h"
#include "platform/net_types.h"

namespace velmora::mesh {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Link kinds the node program speaks; others are left out of its
// configuration (the URL stays among the peers all the same).
const char* const kSupportedSchemes[] = {"tcp", "tls"};

struct Url {
  std::string scheme, host, port, query;
  // "[v6]" hosts keep their brackets here.
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
};

std::optional<Url> parseUrl(const std::string& text) {
  Url u;
  const auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  u.scheme = text.substr(0, sep);
  std::string rest = text.substr(sep + 3);
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      u.port = rest.substr(close + 2);
    }
  } else {
    // Because of rfind, an unbracketed host containing colons splits at the last one. With no
    // colon, substr(0, npos) keeps the whole host and the port stays empty.
    const auto colon = rest.rfind(':');
    u.host = rest.substr(0, colon);
    if (colon != std::string::npos) u.port = rest.substr(colon + 1);
  }
  if (u.host.empty() || u.host == "[]") return std::nullopt;
  if (!std::all_of(u.port.begin(), u.port.end(), ::isdigit)) return std::nullopt;
  return u;
}

// A space becomes "+", unreserved characters stay, and every other byte becomes '%' plus two
// upper-case hex digits: "a b/c" gives "a+b%2Fc".
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The peer password is a secret of the deployment: never in the log.
std::string forLog(const std::string& url) {
  std::string out = url;
  for (auto at = out.find("password="); at != std::string::npos; at = out.find("password=", at + 1)) {
    const auto end = out.find('&', at);
    out.replace(at + 9, (end == std::string::npos ? out.size() : end) - at - 9, "[redacted]");
  }
  return out;
}

std::mt19937_64& rng() {
  // One generator per thread, seeded once from random_device, so randomRecord needs no lock.
  static thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

std::string hexOf(const unsigned char* b, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

Result<std::pair<std::string, std::string>> newKeyPair() {
  // Returns {private hex, public hex}: 128 hex digits for the 64-byte private form and 64 for the
  // public key.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return fail("mesh node: cannot generate a key pair");
  unsigned char priv[32], pub[32];
  std::size_t privLen = sizeof priv, pubLen = sizeof pub;
  const bool ok = EVP_PKEY_get_raw_private_key(key, priv, &privLen) == 1 &&
                  EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 && privLen == 32 && pubLen == 32;
  EVP_PKEY_free(key);
  if (!ok) return fail("mesh node: cannot read the key pair");
  // The node's private key is the seed followed by the public key.
  std::string privateHex = hexOf(priv, 32) + hexOf(pub, 32);
  // The raw seed is wiped from the stack once it has been turned into hex.
  OPENSSL_cleanse(priv, sizeof priv);
  return std::pair{privateHex, hexOf(pub, 32)};
}

// Within 200::/7, the mesh's own addresses: no peering over the mesh itself.
bool meshAddress(const std::string& host) {
  std::string h = host;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  auto ip = platform::IPAddress::parse(h);
  // The mask 0xfe keeps the top seven bits, so first bytes 0x02 and 0x03 match: "[200::1]" and
  // "300::5" are mesh addresses, "2001:db8::1" is not, and no IPv4 address is.
  return ip && ip->family == platform::kAfInet6 && (ip->bytes[0] & 0xfe) == 0x02;
}

// Connects to the admin Unix socket, writes the request, then reads until the bytes so far parse
// as one complete JSON document or until `limit` elapses. Each read appends to the buffer and
// parses again, so a reply split across reads is joined. Only status "success" yields the
// "response" object, or an empty object when it is absent. Otherwise the reply's "error" text, or
// the whole reply, becomes the error.
Result<json> adminCall(const std::string& path, const std::string& request, std::chrono::milliseconds limit) {
  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  std::error_code ec;
  s.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return fail(errorf("mesh admin %s: %s", path, ec.message()));
  asio::write(s, asio::buffer(request), ec);
  if (ec) return fail(errorf("mesh admin %s: %s", path, ec.message()));
  std::string data;
  char buf[8192];
  std::optional<json> answer;
  std::function<void()> more = [&] {
    s.async_read_some(asio::buffer(buf), [&](std::error_code e, std::size_t n) {
      if (e) return;
      data.append(buf, n);
      auto j = json::parse(data, nullptr, false);
      if (!j.is_discarded()) {
        answer = std::move(j);
        return;
      }
      more();
    });
  };
  more();
  // run_for returns when the read chain stops, on an answer or a read error, or at the limit. A
  // socket that closes before sending a full document gives "no answer".
  io.run_for(limit);
  if (!answer) return fail(errorf("mesh admin %s: no answer", path));
  if (answer->value("status", "") != "success") {
    return fail(errorf("mesh admin: %s", answer->value("error", answer->dump())));
  }
  return answer->value("response", json::object());
}

}  // namespace

Result<std::vector<platform::IPPrefix>> backendPrefixes(const std::vector<std::string>& nodes) {
  std::vector<platform::IPPrefix> out;
  // A bare address becomes a /128. Every entry must be IPv6, at least /7 and start within 200::/7,
  // or the whole list fails: "200:1::/64" passes and "200::/6" fails on its bits.
  for (const auto& n : nodes) {
    std::optional<platform::IPPrefix> p;
    if (n.find('/') != std::string::npos) {
      p = platform::IPPrefix::parse(n);
    } else if (auto a = platform::IPAddress::parse(n)) {
      p = platform::IPPrefix{*a, 128};
    }
    // A wider prefix would let in mesh hosts that are not the backend's.
    if (!p || p->addr.family != platform::kAfInet6 || p->bits < 7 || (p->addr.bytes[0] & 0xfe) != 0x02) {
      return fail(errorf("backend mesh node %q is not an address or prefix within 200::/7", n));
    }
    out.push_back(p->masked());
  }
  return out;
}

std::string randomRecord(const std::vector<std::string>& list) {
  // An empty list gives an empty string instead of a pick from an empty range.
  if (list.empty()) return "";
  std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
  return list[pick(rng())];
}

// --- peer

std::string peer::getHostname() const {
  auto u = parseUrl(url);
  if (!u) return "";
  std::string h = u->host;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return h;
}

std::string peer::withQuery(const std::string& base) const {
  // Keys in alphabetical order; keys already present keep their values and
  // gain these after them.
  std::map<std::string, std::vector<std::string>> keys;
  auto u = parseUrl(base);
  std::string head = base.substr(0, base.find('?'));
  if (u && !u->query.empty()) {
    // Empty pieces such as the middle of "a&&b" are skipped, and existing values are kept without
    // escaping again. A base "h?password=a" ends as "h?password=a&password=P&sni=S".
    std::size_t pos = 0;
    while (pos <= u->query.size()) {
      auto amp = u->query.find('&', pos);
      std::string kv = u->query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      // Moving pos past the end stops the loop after the last piece.
      pos = amp == std::string::npos ? u->query.size() + 1 : amp + 1;
      if (kv.empty()) continue;
      auto eq = kv.find('=');
      keys[kv.substr(0, eq)].push_back(eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
  }
  keys["password"].push_back(queryEscape(settings_->password));
  // Each call picks a server name at random, so two calls on the same peer can differ in sni. With
  // no server names, sni is empty.
  keys["sni"].push_back(queryEscape(randomRecord(settings_->serverNames)));
  std::string q;
  for (const auto& [k, vs] : keys) {
    for (const auto& v : vs) q += (q.empty() ? "" : "&") + k + "=" + v;
  }
  // The result always has a '?', since password and sni are always added.
  return head + "?" + q;
}

std::string peer::fullUrl() const {
  return withQuery(url);
}

Result<std::string> peer::getIp(const Context& ctx, std::uint16_t recordType) const {
  // The mesh lookup is tried first, and the public lookup only when the mesh lookup is absent or
  // fails. With neither set, the result is the "no resolver" error. One record is chosen at
  // random, and an empty record list yields an empty string.
  if (!parseUrl(url)) return fail(errorf("parse %q: invalid peer URL", url));
  const std::string host = getHostname();
  Result<std::vector<std::string>> records = fail("no resolver");
  if (settings_->meshLookup) records = settings_->meshLookup(ctx, host, recordType);
  if (!records && settings_->publicLookup) records = settings_->publicLookup(ctx, host, recordType);
  if (!records) return fail(records.error());
  return randomRecord(*records);
}

Result<std::string> peer::getIpURL(const Context& ctx, std::uint16_t recordType) const {
  auto ip = getIp(ctx, recordType);
  if (!ip) return fail(ip.error());
  auto u = *parseUrl(url);
  const std::string host = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
  std::string base = u.scheme + "://" + host + (u.port.empty() ? "" : ":" + u.port);
  if (!u.query.empty()) base += "?" + u.query;
  return withQuery(base);
}

// --- peersManager

peersManager::peersManager(const NodeSettings& settings) {
  // Two links per host: TLS on 8443 and QUIC on 443.
  for (const auto& h : settings.peerHosts) {
    // Each host adds tls and then quic, and getPeersRAWURLs keeps that order.
    peers.emplace_back(sformat("tls://%s:8443", h), settings);
    peers.emplace_back(sformat("quic://%s:443", h), settings);
  }
}

std::vector<std::string> peersManager::getPeersRAWURLs() const {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    // Peers whose URL does not parse are left out.
    if (parseUrl(p.url)) out.push_back(p.fullUrl());
  }
  return out;
}

std::vector<std::string> peersManager::getPeersIPURLs(const Context& ctx) const {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    // Up to two URLs per peer, one from A and one from AAAA; a failed lookup just omits that URL.
    // Two hosts that resolve in both families give eight URLs.
    for (auto type : {dnsutils::TypeA, dnsutils::TypeAAAA}) {
      if (auto u = p.getIpURL(ctx, type)) out.push_back(*u);
    }
  }
  return out;
}

// --- Node

Node::Node(std::shared_ptr<platform::ChildLauncher> launcher, NodeSettings settings)
    : launcher_(std::move(launcher)), settings_(std::move(settings)), manager_(settings_) {}

// The destructor stops the child and removes the adapter filter if one was installed.
Node::~Node() {
  Stop();
}

std::string Node::socketPath() const {
  return (std::filesystem::path(settings_.socketDir) / "mesh.sock").string();
}

Result<json> Node::admin(const std::string& request) {
  // Each admin call opens a fresh connection with a three-second limit.
  return adminCall(socketPath(), json{{"request", request}}.dump(), 3s);
}

std::vector<model::MeshPeerInfo> Node::GetPeers() {
  {
    std::lock_guard lk(mu_);
    // Checked under the lock, but the admin call runs after it is released, since that call can
    // block for up to three seconds.
    if (!core_ || core_->exited()) return {};
  }
  auto r = admin("getpeers");
  std::vector<model::MeshPeerInfo> out;
  if (!r) return out;
  const auto peers = r->value("peers", json::array());
  auto add = [&](const json& p) {
    if (!p.is_object()) return;
    // This node version lists only links that are up; later ones say so.
    out.push_back({p.value("remote", ""), p.value("up", true)});
  };
  // The peers field is read either as an array of entries or as an object whose values are the
  // entries.
  if (peers.is_array()) {
    for (const auto& p : peers) add(p);
  } else if (peers.is_object()) {
    for (const auto& [k, p] : peers.items()) add(p);
  }
  return out;
}

bool Node::IsUp() {
  for (const auto& p : GetPeers()) {
    if (p.up) return true;
  }
  return false;
}

std::string Node::address() {
  {
    std::lock_guard lk(mu_);
    if (!core_ || core_->exited()) return "";
  }
  auto r = admin("getself");
  // Empty when the node is down or the call fails.
  return r ? r->value("address", "") : "";
}

std::vector<std::string> Node::peerURLs() const {
  std::lock_guard lk(mu_);
  return peerURLs_;
}

Result<void> Node::newConfig() {
  auto keys = newKeyPair();
  if (!keys) return fail(keys.error());
  std::lock_guard lk(mu_);
  // Replaces any earlier config with a fresh key pair, so each StartNode gives the node a new
  // identity. Peers is filled in later by startCore.
  cfg_ = json{{"Listen", json::array()},
              {"AdminListen", "unix://" + socketPath()},
              {"MulticastInterfaces", json::array()},
              {"AllowedPublicKeys", json::array()},
              {"InterfacePeers", json::object()},
              {"PublicKey", keys->second},
              {"PrivateKey", keys->first},
              {"IfName", settings_.interfaceName},
              {"IfMTU", settings_.mtu},
              {"NodeInfoPrivacy", true},
              {"NodeInfo", nullptr}};
  return {};
}

Result<void> Node::addPeers(const std::vector<std::string>& urls) {
  // Only the last URL decides the result, so a bad URL followed by a good one reports success. A
  // URL already present is not added twice. The running child sees the change only when startCore
  // runs again.
  Result<void> last;
  for (const auto& url : urls) {
    logging::debug("Adding", forLog(url));
    if (!parseUrl(url)) {
      last = fail(errorf("parse %q: invalid peer URL", forLog(url)));
      continue;
    }
    std::lock_guard lk(mu_);
    if (std::find(configuredPeers_.begin(), configuredPeers_.end(), url) == configuredPeers_.end()) {
      configuredPeers_.push_back(url);
    }
    last = {};
  }
  return last;
}

Result<void> Node::removePeers(const std::vector<std::string>& urls) {
  // Unparsable URLs are skipped silently. A URL not in the list sets the error, and a later URL
  // that is found clears it again.
  Result<void> last;
  for (const auto& url : urls) {
    if (!parseUrl(url)) continue;
    logging::debug("Removing ", forLog(url));
    std::lock_guard lk(mu_);
    auto it = std::find(configuredPeers_.begin(), configuredPeers_.end(), url);
    if (it == configuredPeers_.end()) {
      last = fail(Error("peer not found"));
      logging::debugf("error wile remove peer %s: %v", forLog(url), last.error());
      continue;
    }
    configuredPeers_.erase(it);
    last = {};
  }
  return last;
}

Result<void> Node::startCore(const Context& ctx) {
  std::error_code ec;
  // The socket folder is made owner-only before the node starts, replacing any wider mode.
  std::filesystem::create_directories(settings_.socketDir, ec);
  std::filesystem::permissions(settings_.socketDir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(errorf("mesh node: socket folder %s: %s", settings_.socketDir, ec.message()));
  json cfg;
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
    json peers = json::array();
    // Configured peers are filtered in order: unparsable URLs, schemes other than tcp and tls
    // (quic among them), and hosts with mesh addresses are dropped. The rest go into Peers as
    // given, query keys included.
    for (const auto& url : configuredPeers_) {
      auto u = parseUrl(url);
      if (!u) continue;
      if (std::find(std::begin(kSupportedSchemes), std::end(kSupportedSchemes), u->scheme) ==
          std::end(kSupportedSchemes)) {
        logging::infof("Mesh peer %s skipped: the node does not support %s links", forLog(url), u->scheme);
        continue;
      }
      if (meshAddress(u->host)) {
        logging::infof("Mesh peer %s refused: no peering over the mesh itself", forLog(url));
        continue;
      }
      peers.push_back(url);
    }
    cfg["Peers"] = peers;
  }
  platform::ChildSpec spec;
  spec.program = settings_.nodePath;
  spec.args = {"-useconf"};
  spec.input = cfg.dump();
  // Its admin socket answers root alone.
  spec.privateFiles = true;
  // Each output line of the child goes to the debug log.
  auto child = launcher_->start(spec, [](const std::string& line) { logging::debug("mesh:", line); });
  if (!child) return fail(errorf("mesh node: %w", child.error()));
  // proc still refers to the same process after the handle moves into core_, and the polling loop
  // below uses it to check for an exit.
  auto& proc = **child;
  {
    std::lock_guard lk(mu_);
    core_ = std::move(*child);
  }
  // Up once its admin socket answers.
  for (auto end = Clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
    if (auto self = admin("getself")) {
      logging::infof("Mesh node started: address %s", self->value("address", ""));
      return {};
    }
    if (auto how = proc.exited()) {
      stopCore();
      return fail(errorf("mesh node ended during start-up (%s)", *how));
    }
    if (ctx.done() || Clock::now() >= end) {
      stopCore();
      return fail(ctx.done() ? *ctx.err() : Error("mesh node did not start within 10 s"));
    }
  }
}

void Node::stopCore() {
  // The handle is moved out under the lock and stopped outside it, so a stop that waits up to 3 s
  // does not hold the mutex.
  std::unique_ptr<platform::ChildProcess> core;
  {
    std::lock_guard lk(mu_);
    core = std::move(core_);
  }
  if (core) core->stop(3s);
}

Result<void> Node::startTun() {
  auto tun = admin("gettun");
  if (!tun) return fail(tun.error());
  // A node whose admin socket answers but whose TUN adapter is disabled still counts as a failed
  // start.
  if (!tun->value("enabled", false))
    return fail(errorf("the node's TUN adapter %s is not running", settings_.interfaceName));
  return {};
}

Result<void> Node::guardAdapter() {
  // Fails before touching the filter when no firewall is set or an allowed entry lies outside
  // 200::/7.
  if (!settings_.firewall) return fail("no filter for the mesh adapter");
  auto admitted = backendPrefixes(settings_.allowedIPs);
  if (!admitted) return fail(admitted.error());
  // Marked first: a partial install is still ours to take away.
  {
    std::lock_guard lk(mu_);
    guarded_ = true;
  }
  return settings_.firewall->install(settings_.interfaceName, *admitted);
}

void Node::Stop() {
  stopCore();
  bool guarded;
  {
    std::lock_guard lk(mu_);
    // exchange clears the flag, so the filter is removed once even though StartNode's error paths,
    // its normal end and the destructor all call Stop.
    guarded = std::exchange(guarded_, false);
  }
  if (!guarded) return;
  if (auto r = settings_.firewall->remove(); !r) logging::errorf("Mesh adapter filter: %v", r.error());
}

Result<void> Node::AddPeersInit(const Context& ctx) {
  // The swap happens only when the resolved URLs are at least as many as the raw ones. Two hosts
  // give four raw URLs, so at least four address URLs are needed; otherwise the name-based peers
  // stay.
  const auto ipURLs = manager_.getPeersIPURLs(ctx);
  auto logPeers = [this] {
    for (const auto& p : GetPeers()) logging::debug("configured peer:", forLog(p.uri), p.up);
  };
  if (ipURLs.size() >= manager_.getPeersRAWURLs().size()) {
    logPeers();
    std::vector<std::string> before;
    {
      std::lock_guard lk(mu_);
      before = configuredPeers_;
    }
    (void)removePeers(peerURLs());
    if (auto r = addPeers(ipURLs); !r) return r;
    {
      std::lock_guard lk(mu_);
      peerURLs_ = ipURLs;
    }
    std::vector<std::string> after;
    {
      std::lock_guard lk(mu_);
      after = configuredPeers_;
    }
    // The node takes changed peers only by a restart; its admin socket does
    // not keep a removal. The same peers (names that were addresses
    // already, with new server names) leave the running links alone.
    auto hosts = [](const std::vector<std::string>& urls) {
      std::vector<std::string> out;
      // Compares the URLs without their query, sorted, so only a change of scheme, host or port
      // forces a restart.
      for (const auto& u : urls) out.push_back(u.substr(0, u.find('?')));
      std::sort(out.begin(), out.end());
      return out;
    };
    if (hosts(before) != hosts(after)) {
      stopCore();
      if (auto r = startCore(ctx); !r) return r;
    }
  }
  if (ctx.waitFor(settings_.settle) || ctx.waitFor(settings_.settle)) {
    logging::debug("stop AddPeersInit by ticker");
    return {};
  }
  logPeers();
  return {};
}

// running_ refuses a second concurrent start, and the Running guard resets it on every return
// path.
Result<void> StartNode(const Context& ctx, Node& node) {
  {
    std::lock_guard lk(node.mu_);
    if (node.running_) return fail("the mesh node is already running");
    node.running_ = true;
  }
  struct Running {
    Node& n;
    ~Running() {
      std::lock_guard lk(n.mu_);
      n.running_ = false;
    }
  } running{node};

  // Each failing step below calls Stop, so the child and any installed filter are undone before
  // returning.
  if (auto r = node.newConfig(); !r) return r;
  {
    std::lock_guard lk(node.mu_);
    // On a first start peerURLs_ is filled with the raw URLs. On a later start it keeps the
    // address URLs from the last AddPeersInit.
    if (node.peerURLs_.empty()) node.peerURLs_ = node.manager_.getPeersRAWURLs();
    node.configuredPeers_ = node.peerURLs_;
  }
  // Filtered before the adapter exists: it never admits anyone unasked.
  if (auto r = node.guardAdapter(); !r) {
    node.Stop();
    return fail(errorf("mesh node: adapter filter: %w", r.error()));
  }
  if (auto r = node.startCore(ctx); !r) {
    node.Stop();
    return r;
  }
  if (auto r = node.startTun(); !r) {
    node.Stop();
    return fail(errorf("startTun: %w", r.error()));
  }
  // If the context ends during this wait, the node is stopped and the call returns success, not an
  // error.
  if (ctx.waitFor(node.settings_.resolveAfter)) {
    node.Stop();
    return {};
  }
  if (auto r = node.AddPeersInit(ctx); !r) {
    node.Stop();
    return fail(errorf("AddPeersInit: %w", r.error()));
  }
  // Blocks until the context ends while the child keeps running, then tears everything down.
  ctx.wait();
  logging::debug("Stop node and tun");
  node.Stop();
  return {};
}

MeshWorkers meshWorkers(std::shared_ptr<platform::ChildLauncher> launcher, NodeSettings settings) {
  // The default lookups capture the resolvers list by value; lookups already set by the caller are
  // kept.
  if (!settings.meshLookup) {
    settings.meshLookup = [r = settings.resolvers](const Context& ctx, const std::string& host,
                                                   std::uint16_t type) {
      return dnsutils::GetDNSRecordsYgg(ctx, r, host, type);
    };
  }
  if (!settings.publicLookup) {
    settings.publicLookup = [r = settings.resolvers](const Context& ctx, const std::string& host,
                                                     std::uint16_t type) {
      return dnsutils::GetDNSRecords(ctx, r, host, type);
    };
  }
  MeshWorkers w;
  // Each NewNode call copies the launcher pointer and the settings into a new Node.
  w.NewNode = [launcher, settings] { return std::make_shared<Node>(launcher, settings); };
  w.StartNode = [](const Context& ctx, const std::shared_ptr<model::MeshNode>& n) -> Result<void> {
    // Only Nodes built here can be started; any other MeshNode gets an error.
    auto node = std::dynamic_pointer_cast<Node>(n);
    if (!node) return fail("not a mesh node of this service");
    return StartNode(ctx, *node);
  };
  return w;
}

}  // namespace velmora::mesh
