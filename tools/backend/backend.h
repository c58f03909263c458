#pragma once
// The loopback backend: the backend's REST interface answered from a fixture
// file, with registered devices and their PIN linking kept in memory. Tests
// and the demo vary its answers by rewriting the fixture; it is read again
// for every request.
//
// Fixture: one JSON object, every key optional.
//   "registration_hash_key": text   registrations must carry the HMAC-SHA256
//                                   of their "regdev" under this key
//   "pin_delay_ms": number          a registered device is linked this long
//                                   after its registration; -1: never
//   "customer": {"id", "first_name"} the account devices are linked to
//   "devices": [{"token", "pin", "linked"}]  devices known from the start
//   "register": {"fail": n, "status": s, "empty_pin": m}
//                                   the first n registrations fail with status
//                                   s (500), the next m answer without a PIN
//   "servers": object               the server-list document
//   "servers_text": text            the same as raw text (wins over "servers")
//   "ipv4_ru", "ipv6_ru": object    address ranges by service
//   "update": {"version", "url"}    the update record
//   "collections": [{"name", "domains"}]  published domain collections
//   "status": {path: code}          a fixed status for a path ("/hcheck/",
//                                   "/api/..."), e.g. 503 for an outage
//   "dns": {name: address}          A records of the DNS server
//   "txt": {name: text}             TXT records of the DNS server
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/https_server.h"

namespace velmora::backendkit {

class LoopbackBackend {
public:
  struct Options {
    std::string fixtureFile;
    // Overrides the fixture's "pin_delay_ms".
    std::optional<int> pinDelayMs;
    // One line per request ("METHOD path auth=yes|no status host=HOST"), when set.
    std::string logFile;
  };
  explicit LoopbackBackend(Options o);

  HttpReply handle(const HttpRequest& r);
  // The fixture's "dns" (A) and "txt" tables as zone-file lines.
  std::optional<std::vector<std::string>> dns(const DnsQuestion& q);

private:
  struct Device {
    std::string pin;
    bool linked = false;
    std::chrono::steady_clock::time_point registered;
  };
  nlohmann::json fixture() const;
  HttpReply route(const nlohmann::json& fx, const std::string& method, const std::string& path,
                  const std::string& query, const HttpRequest& r);
  HttpReply registerDevice(const nlohmann::json& fx, const std::string& body);
  // The device of the request's token, linked by now if its delay passed.
  Device* authorized(const nlohmann::json& fx, const HttpRequest& r);
  void log(const HttpRequest& r, const std::string& path, int status);

  Options o_;
  std::mutex mu_;
  std::map<std::string, Device> devices_;
  bool seeded_ = false;
  int registrations_ = 0;
};

// "a+b%26c" → "a b&c".
std::string queryUnescape(const std::string& s);

}  // namespace velmora::backendkit
