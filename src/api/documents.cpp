#include "api/documents.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/json_depth.h"

namespace velmora::api {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

template <class J>
Result<J> parseBounded(const std::string& body) {
  if (auto r = checkJSONDepth(body); !r) return fail(r.error());
  J j = J::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON in response");
  return j;
}

// An integral JSON number that fits an int, without a cast that could wrap
// or be undefined.
Result<int> subscriptionNumber(const ojson& v) {
  constexpr auto lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
      return fail("json: cannot decode subscription_id: out of range");
    }
    return static_cast<int>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return fail("json: cannot decode subscription_id: out of range");
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= lo && d <= hi))
      return fail(sformat("json: cannot decode subscription_id: %v is out of range", d));
    if (d != std::trunc(d))
      return fail(sformat("json: cannot decode subscription_id: %v is not an integer", d));
    return static_cast<int>(d);
  }
  return fail("json: cannot decode subscription_id: want an integer");
}

}  // namespace

Result<json> parseReplyJSON(const std::string& body) {
  return parseBounded<json>(body);
}

Result<std::vector<model::DomainCollection>> DecodeDomainCollectionSearch(const std::string& body) {
  auto j = parseReplyJSON(body);
  if (!j) return fail(j.error());
  std::vector<model::DomainCollection> out;
  if (j->is_null()) return out;
  if (!j->is_object()) return fail("json: cannot decode search results: want an object");
  auto results = j->find("results");
  if (results == j->end() || results->is_null()) return out;
  if (!results->is_array()) return fail("json: cannot decode results: want a list");
  for (const auto& item : *results) {
    // A null result decodes as an empty collection.
    auto c = model::decodeDomainCollection(item);
    if (!c) return fail(c.error());
    c->Enabled = false;
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::pair<model::ServerList, int>> ParseVPNJSONNew(const std::string& document) {
  if (auto r = checkJSONDepth(document); !r) return fail(r.error());
  // Ordered, so that raw engine values keep the key order they came with.
  auto j = ojson::parse(document, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("server list: invalid JSON");
  if (!j.is_object()) return fail(sformat("server list: expected an object, got %s", j.type_name()));
  // The list is the document's whole point: an answer without a "servers"
  // array (an error body, a truncated store) is not an empty list.
  auto s = j.find("servers");
  if (s == j.end() || !s->is_array()) return fail("server list: \"servers\" is not an array");
  model::ServerList servers;
  static const ojson kEmptyRecord = ojson::object();
  for (const auto& item : *s) {
    // Each record comes with its own unbuffered State queue.
    auto rec = model::Vpnserver::fromJson(item.is_null() ? kEmptyRecord : item);
    if (!rec) return fail(rec.error());
    servers.push_back(std::move(*rec));
  }
  int subscription = 0;
  if (auto id = j.find("subscription_id"); id != j.end() && !id->is_null()) {
    auto n = subscriptionNumber(*id);
    if (!n) return fail(n.error());
    subscription = *n;
  }
  return std::pair{std::move(servers), subscription};
}

}  // namespace velmora::api
