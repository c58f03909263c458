/*
 * Serves the backend's REST paths and DNS tables from a JSON fixture file read again on every
 * call, while registered devices live in memory. handle strips the query and extra leading
 * slashes, seeds devices from the fixture on the first request, then returns a fixed status set
 * for the path or dispatches to route. route checks that the path is known, authorizes by token
 * and answers from fixture sections. registerDevice issues tokens and PINs, and authorized links a
 * device once its delay has passed, so linking happens on the next authorized request. mu_ guards
 * the device state and is taken after the fixture is read.
 */
#include "backend/backend.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "client/reg_device.h"

namespace velmora::backendkit {

namespace {

using json = nlohmann::json;

HttpReply jsonReply(int status, const json& body) {
  return HttpReply{status, body.dump()};
}

// Each random byte picks alphabet[b % size], so size must equal the alphabet's length.
std::string randomDigits(int n, const char* alphabet, int size) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
  RAND_bytes(bytes.data(), n);
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b % size];
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A '+' becomes a space and "%XX" with two hex digits becomes that byte; a '%' without two hex
// digits after it is copied unchanged, as in "a%2".
std::string queryUnescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

LoopbackBackend::LoopbackBackend(Options o) : o_(std::move(o)) {}

// A missing file or invalid JSON yields an empty object, so every section falls back to its
// default.
json LoopbackBackend::fixture() const {
  std::ifstream in(o_.fixtureFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  json fx = json::parse(ss.str(), nullptr, false);
  return fx.is_object() ? fx : json::object();
}

// Keys are lowercased and compared with the question name minus its trailing dot, and non-string
// values are skipped. The result stays nullopt when no key matches in either table, which the DNS
// answerer turns into NXDOMAIN.
std::optional<std::vector<std::string>> LoopbackBackend::dns(const DnsQuestion& q) {
  json fx = fixture();
  std::string name = q.name;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::optional<std::vector<std::string>> lines;
  auto add = [&](const char* table, const char* type, bool quoted) {
    const json entries = fx.value(table, json::object());
    for (const auto& [k, v] : entries.items()) {
      if (lower(k) != name || !v.is_string()) continue;
      if (!lines) lines.emplace();
      std::string value = v.get<std::string>();
      lines->push_back(sformat("%s. 60 IN %s %s", name, type, quoted ? quote(value) : value));
    }
  };
  add("dns", "A", false);
  add("txt", "TXT", true);
  return lines;
}

HttpReply LoopbackBackend::handle(const HttpRequest& r) {
  std::string target = r.target, query;
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  // The client joins its base and paths with one slash too many.
  auto start = target.find_first_not_of('/');
  // For example "//api/x/" becomes "/api/x/", and an empty or all-slash target becomes "/".
  std::string path = start == std::string::npos ? "/" : "/" + target.substr(start);
  json fx = fixture();
  std::lock_guard lk(mu_);
  // Seeding happens once, so later edits to the fixture's "devices" are ignored. Seeded devices
  // are stamped now, so unlinked ones link after the PIN delay.
  if (!seeded_) {
    seeded_ = true;
    const json devices = fx.value("devices", json::array());
    for (const auto& d : devices) {
      if (!d.is_object() || !d.contains("token") || !d["token"].is_string()) continue;
      Device dev;
      dev.pin = d.value("pin", "");
      dev.linked = d.value("linked", false);
      dev.registered = std::chrono::steady_clock::now();
      devices_[d["token"].get<std::string>()] = dev;
    }
  }
  HttpReply reply;
  // A fixed status needs an integer value, answers with an empty JSON object, and bypasses routing
  // and authorization.
  if (fx.contains("status") && fx["status"].contains(path) && fx["status"][path].is_number_integer()) {
    reply = jsonReply(fx["status"][path].get<int>(), json::object());
  } else {
    reply = route(fx, r.method, path, query, r);
  }
  log(r, path, reply.status);
  return reply;
}

HttpReply LoopbackBackend::route(const json& fx, const std::string& method, const std::string& path,
                                 const std::string& query, const HttpRequest& r) {
  if (path == "/hcheck/" && method == "GET") return HttpReply{200, "ok", "text/plain"};
  if (path == "/api/register_new_device/" && method == "PUT") return registerDevice(fx, r.body);

  static const std::vector<std::string> known = {
      "/api/get_device_info/",      "/api/v6/get_device_awg/",      "/api/check_updates/",
      "/api/domaincollection/",     "/api/openaccess/ipv4-ru.json", "/api/openaccess/ipv6-ru.json",
      "/api/delete_device/"};
  // Unknown paths get 404 before the token check, so they never answer 401.
  if (std::find(known.begin(), known.end(), path) == known.end()) return jsonReply(404, {{"detail", "Not found."}});
  Device* dev = authorized(fx, r);
  if (!dev) return jsonReply(401, {{"detail", "Invalid token."}});

  if (path == "/api/get_device_info/" && method == "GET") {
    json customer = {{"id", 0}, {"first_name", ""}};
    if (dev->linked) {
      customer = fx.value("customer", json{{"id", 1}, {"first_name", "Tester"}});
    }
    // An unlinked device sees customer id 0 and its PIN; once linked the PIN is blanked.
    return jsonReply(200, {{"customer", customer}, {"pin", dev->linked ? "" : dev->pin}});
  }
  if (path == "/api/delete_device/" && method == "DELETE") {
    // authorized has already checked the "Token " prefix, so the text after its six characters is
    // the token.
    std::string token = r.headers.at("authorization").substr(6);
    devices_.erase(token);
    return HttpReply{204, ""};
  }
  // Every path left is GET-only and needs a linked device.
  if (method != "GET") return jsonReply(405, {{"detail", "Method not allowed."}});
  if (!dev->linked) return jsonReply(403, {{"detail", "Device is not linked."}});
  if (path == "/api/v6/get_device_awg/") {
    if (fx.contains("servers_text") && fx["servers_text"].is_string()) {
      return HttpReply{200, fx["servers_text"].get<std::string>()};
    }
    return jsonReply(200, fx.value("servers", json{{"servers", json::array()}, {"subscription_id", 0}}));
  }
  if (path == "/api/check_updates/") return jsonReply(200, fx.value("update", json{{"version", 2.802}, {"url", ""}}));
  if (path == "/api/openaccess/ipv4-ru.json") return jsonReply(200, fx.value("ipv4_ru", json::object()));
  if (path == "/api/openaccess/ipv6-ru.json") return jsonReply(200, fx.value("ipv6_ru", json::object()));
  // The collection search.
  std::string search;
  // The query is split on '&' and the last "search=" pair wins. An empty search matches every
  // collection, since every name contains the empty string.
  for (std::size_t pos = 0; pos <= query.size();) {
    auto amp = query.find('&', pos);
    std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind("search=", 0) == 0) search = lower(queryUnescape(kv.substr(7)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  json results = json::array();
  const json collections = fx.value("collections", json::array());
  for (const auto& c : collections) {
    if (lower(c.value("name", "")).find(search) != std::string::npos) results.push_back(c);
  }
  return jsonReply(200, {{"results", results}});
}

HttpReply LoopbackBackend::registerDevice(const json& fx, const std::string& body) {
  json req = json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("regdev") || !req["regdev"].is_string() || !req.contains("hash_check") ||
      !req["hash_check"].is_string()) {
    return jsonReply(400, {{"detail", "regdev and hash_check are required"}});
  }
  // The hash is checked only when the fixture sets a key.
  if (fx.contains("registration_hash_key") && fx["registration_hash_key"].is_string()) {
    std::string want = client::generateHash(req["regdev"].get<std::string>(), fx["registration_hash_key"]);
    if (req["hash_check"].get<std::string>() != want) return jsonReply(403, {{"detail", "hash check failed"}});
  }
  const json reg = fx.value("register", json::object());
  // Every well-formed request that passes the hash check counts, failed ones included. With fail 2
  // and empty_pin 1, requests 1 and 2 fail, request 3 gets no PIN, and later ones get PINs.
  const int n = ++registrations_;
  const int failing = reg.value("fail", 0);
  if (n <= failing) return jsonReply(reg.value("status", 500), {{"detail", "registration failed"}});
  const bool noPin = n <= failing + reg.value("empty_pin", 0);
  // The token is 40 hex characters and the PIN 6 decimal digits.
  std::string token = randomDigits(40, "0123456789abcdef", 16);
  Device d;
  d.pin = noPin ? "" : randomDigits(6, "0123456789", 10);
  d.registered = std::chrono::steady_clock::now();
  devices_[token] = d;
  return jsonReply(201, {{"token", token}, {"pin", d.pin}});
}

LoopbackBackend::Device* LoopbackBackend::authorized(const json& fx, const HttpRequest& r) {
  auto h = r.headers.find("authorization");
  if (h == r.headers.end() || h->second.rfind("Token ", 0) != 0) return nullptr;
  auto it = devices_.find(h->second.substr(6));
  if (it == devices_.end()) return nullptr;
  Device& dev = it->second;
  // The Options override wins over the fixture, which defaults to 3000 ms; a negative delay never
  // links. A delay of 0 links on the first authorized request.
  const int delay = o_.pinDelayMs.value_or(fx.value("pin_delay_ms", 3000));
  if (!dev.linked && delay >= 0 &&
      std::chrono::steady_clock::now() - dev.registered >= std::chrono::milliseconds(delay)) {
    dev.linked = true;
  }
  return &dev;
}

void LoopbackBackend::log(const HttpRequest& r, const std::string& path, int status) {
  if (o_.logFile.empty()) return;
  // Opened in append mode for each request, so lines from successive requests accumulate in one
  // file.
  std::ofstream out(o_.logFile, std::ios::app);
  // The Host header tells which front (public or private) a request came to.
  auto host = r.headers.find("host");
  out << r.method << " " << path << " auth=" << (r.headers.count("authorization") ? "yes" : "no") << " " << status
      << " host=" << (host == r.headers.end() ? "-" : host->second) << "\n";
}

}  // namespace velmora::backendkit
