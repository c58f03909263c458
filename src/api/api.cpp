/*
 * Sends each backend call by building one request per route and letting doSmartRequest try mesh,
 * then DNS-over-TLS, then the local proxy; the first route that answers wins. The GET and DELETE
 * wrappers turn HTTP status codes into errors but keep the body. The typed calls then decode that
 * body with parseReplyJSON and, field by field, with Decoder. The only state shared across calls
 * is the settings' FreeProxyPort, which is read afresh on every request.
 */
#include "api/api.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"

namespace velmora::api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kMeshClientTimeout = 20s;

// Decoding keeps going past a value of the wrong type and reports the first
// one, so a caller gets everything else that was decoded.
struct Decoder {
  // Only the first wrong-typed field is kept; later ones are ignored.
  std::optional<Error> err;
  void wrongType(const std::string& field, const char* want) {
    if (!err) err = Error(sformat("json: cannot decode %s: want %s", field, want));
  }
  // A missing or null key leaves `out` at its default. A wrong type records an error and also
  // leaves `out` unchanged.
  void str(const json& obj, const char* key, const std::string& field, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) return wrongType(field, "a string");
    out = it->get<std::string>();
  }
  void num(const json& obj, const char* key, const std::string& field, float& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_number()) return wrongType(field, "a number");
    out = it->get<float>();
  }
};

// Maps each name to its list of range texts. The whole decode fails on the first non-list value or
// non-string element.
Result<CidrMap> decodeCidr(const std::string& body) {
  auto j = parseReplyJSON(body);
  if (!j) return fail(j.error());
  CidrMap out;
  // A JSON null document is an empty map, not an error.
  if (j->is_null()) return out;
  if (!j->is_object()) return fail("json: cannot decode address ranges: want an object");
  for (const auto& [name, list] : j->items()) {
    if (list.is_null()) {
      // A null list still creates the name, with no ranges: {"a":null} gives a → [].
      out[name];
      continue;
    }
    if (!list.is_array()) return fail(sformat("json: cannot decode address ranges of %q: want a list", name));
    auto& v = out[name];
    for (const auto& e : list) {
      if (!e.is_string())
        return fail(sformat("json: cannot decode address ranges of %q: want strings", name));
      v.push_back(e.get<std::string>());
    }
  }
  return out;
}

}  // namespace

const Error& ErrInvalidDeviceToken() {
  // Built once on the first call; every call returns this same object.
  static const Error e("invalid device token");
  return e;
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The unreserved characters pass through unchanged. The cast to unsigned char keeps
    // std::isalnum defined for bytes above 0x7F.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Each other byte becomes two uppercase hex digits: 0xC3 → "%C3".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

VelmoraAPI::VelmoraAPI(requestHandler ygg, requestHandler dot, settings::VelmoraSettings& settings,
                       BackendSettings backend)
    : yggHandler(std::move(ygg)), dotHandler(std::move(dot)), settings_(&settings), backend_(std::move(backend)) {}

std::shared_ptr<VelmoraAPI> NewVelmoraAPI(const BackendSettings& backend, settings::VelmoraSettings& settings) {
  // The DNS-over-TLS handler pairs the host that findBackend picks, given the current free proxy
  // port, with the DoT client.
  requestHandler dot{findBackend(backend, settings.FreeProxyPort.load()), GetHTTPClientWithDoT(backend)};
  // The mesh client asks the mesh DNS servers in the reverse of the
  // resolvers' order.
  const auto& mesh = backend.resolvers.mesh;
  std::vector<std::string> meshDns(mesh.rbegin(), mesh.rend());
  requestHandler ygg{"https://" + backend.meshBackendHost, NewIPv6HTTPClient(backend, meshDns, kMeshClientTimeout)};
  return std::make_shared<VelmoraAPI>(std::move(ygg), std::move(dot), settings, backend);
}

Result<HttpResponse> VelmoraAPI::doSmartRequest(const std::optional<HttpRequest>& mesh,
                                                const std::optional<HttpRequest>& dot,
                                                bool meshUsable) const {
  const Error noRequest("no request or client for this route");
  Result<HttpResponse> resp = fail("no route was tried");
  bool done = false;
  if (meshUsable && mesh) {
    // A route with no client fails with noRequest instead of being skipped, so the next route
    // runs.
    resp = yggHandler.client ? yggHandler.client->send(*mesh) : Result<HttpResponse>(fail(noRequest));
    if (!resp) logging::error("ygg req err", resp.error());
    logging::debugf("Got response from ygg, uri: %s", mesh->url);
    // Only a successful send stops the fallthrough; an HTTP error status still counts as an
    // answer.
    done = resp.has_value();
  }
  if (!done) {
    // Runs whenever the mesh route was skipped or failed, so `resp` is always overwritten here.
    resp = dot && dotHandler.client ? dotHandler.client->send(*dot) : Result<HttpResponse>(fail(noRequest));
    logging::debugf("Got response from dot, uri: %s", dot ? dot->url : std::string());
    done = resp.has_value();
  }
  // Read on every call: a port of 0 turns the proxy route off, leaving the DoT failure as the
  // result.
  int proxyPort = settings_->FreeProxyPort.load();
  if (!done && proxyPort != 0) {
    auto proxy = getHTTProxyClient(backend_, proxyPort);
    // A proxy client that cannot be built replaces the earlier route's error with its own.
    if (!proxy) return fail(proxy.error());
    // The same request: the backend host chosen for the DNS-over-TLS route.
    resp = dot ? (*proxy)->send(*dot) : Result<HttpResponse>(fail(noRequest));
    if (!resp) return resp;
    logging::debug("Got response from proxy, uri:", dot->url);
  }
  return resp;
}

namespace {

using Builder = Result<HttpRequest> (*)(const requestHandler&, const std::string&, const std::string&);

}  // namespace

static Result<HttpResponse> sendBuilt(const VelmoraAPI& api, Builder build, const std::string& path,
                                      const std::string& arg, bool yggOn) {
  // The mesh request is built only when yggOn; a build failure there is silently dropped.
  std::optional<HttpRequest> mesh;
  if (yggOn) {
    if (auto m = build(api.yggHandler, path, arg)) mesh = std::move(*m);
  }
  std::optional<HttpRequest> dot;
  if (auto d = build(api.dotHandler, path, arg)) {
    dot = std::move(*d);
  } else if (!mesh) {
    logging::error("There is no way to mmake request");
    return fail(d.error());
  }
  auto resp = api.doSmartRequest(mesh, dot, mesh.has_value());
  // Callers see only this generic text; the route's own error is not passed on.
  if (!resp) return fail("There is no response");
  return resp;
}

Answer<std::string> VelmoraAPI::doSmartRequestGet(const std::string& path, const std::string& token,
                                                  bool yggOn) const {
  auto resp = sendBuilt(*this, &makeGetRequest, path, token, yggOn);
  // A transport failure gives an empty body, unlike a status error, which keeps the body.
  if (!resp) return {{}, resp.error()};
  if (resp->status == 200) return {std::move(resp->body), std::nullopt};
  if (resp->status == 401) return {std::move(resp->body), ErrInvalidDeviceToken()};
  // Any other status, such as 500, reads "response:500".
  return {std::move(resp->body), Error(sformat("response:%d", resp->status))};
}

Answer<std::string> VelmoraAPI::doSmartRequestDelete(const std::string& path, const std::string& token,
                                                     bool yggOn) const {
  auto resp = sendBuilt(*this, &makeDeleteRequest, path, token, yggOn);
  if (!resp) return {{}, resp.error()};
  // Only 204 No Content counts as success; even 200 is an error here.
  if (resp->status == 204) return {std::move(resp->body), std::nullopt};
  return {std::move(resp->body), Error("response not 204")};
}

Answer<Registration> VelmoraAPI::RegTrhoghAPI(const std::string& regDev, const std::string& hashCheck,
                                              bool yggOn) const {
  // The ordered JSON keeps the insertion order, so the body is {"hash_check":…,"regdev":…}.
  nlohmann::ordered_json body;
  body["hash_check"] = hashCheck;
  body["regdev"] = regDev;
  auto resp = sendBuilt(*this, &makePostRequest, "/api/register_new_device/", body.dump(), yggOn);
  if (!resp) return {{}, resp.error()};
  if (resp->status != 201) return {{}, Error("could not register")};
  auto j = parseReplyJSON(resp->body);
  if (!j) return {{}, j.error()};
  if (!j->is_object()) return {{}, Error("json: cannot decode registration: want an object")};
  auto token = j->find("token");
  if (token == j->end() || !token->is_string()) return {{}, Error("invalid token in response")};
  Registration r{token->get<std::string>(), ""};
  auto pin = j->find("pin");
  // A token without a valid pin is still returned, with the error beside it.
  if (pin == j->end() || !pin->is_string()) return {r, Error("invalid pin in response")};
  r.pin = pin->get<std::string>();
  return {r, std::nullopt};
}

Answer<DeviceInfo> VelmoraAPI::GetDeviceInfo(const std::string& token, bool yggOn) const {
  auto got = doSmartRequestGet("/api/get_device_info/", token, yggOn);
  if (got.err) return {{}, got.err};
  auto j = parseReplyJSON(got.value);
  if (!j) return {{}, j.error()};
  DeviceInfo info;
  // A null document yields the default info with no error.
  if (j->is_null()) return {info, std::nullopt};
  if (!j->is_object()) return {info, Error("json: cannot decode device info: want an object")};
  Decoder d;
  if (auto c = j->find("customer"); c != j->end() && !c->is_null()) {
    if (c->is_object()) {
      d.num(*c, "id", "customer.id", info.customer.id);
      d.str(*c, "first_name", "customer.first_name", info.customer.first_name);
    } else {
      // A non-object customer is recorded as an error, but the pin below is still decoded.
      d.wrongType("customer", "an object");
    }
  }
  d.str(*j, "pin", "pin", info.pin);
  // Returns whatever was decoded, together with the first type error, if any.
  return {info, d.err};
}

Answer<std::string> VelmoraAPI::GetAWGTunnels(const std::string& token, bool yggOn) const {
  auto got = doSmartRequestGet("/api/v6/get_device_awg/", token, yggOn);
  // The body is checked but returned as received: it must parse and be an object or null. On
  // failure the text is still returned with the error.
  if (got.err) return got;
  auto j = parseReplyJSON(got.value);
  if (!j) return {got.value, j.error()};
  if (!j->is_object() && !j->is_null())
    return {got.value, Error("json: cannot decode server list: want an object")};
  return got;
}

Answer<soft> VelmoraAPI::GetUpdates(const std::string& token, bool yggOn) const {
  auto got = doSmartRequestGet("/api/check_updates/", token, yggOn);
  if (got.err) return {{}, got.err};
  auto j = parseReplyJSON(got.value);
  if (!j) return {{}, j.error()};
  soft s;
  if (j->is_null()) return {s, std::nullopt};
  if (!j->is_object()) return {s, Error("json: cannot decode update information: want an object")};
  Decoder d;
  // A non-number version leaves 0 and records the error, while the url is still read.
  d.num(*j, "version", "version", s.version);
  d.str(*j, "url", "url", s.url);
  return {s, d.err};
}

Result<std::vector<model::DomainCollection>> VelmoraAPI::SearchDomainCollection(
    const std::string& token, bool yggOn, const std::string& query) const {
  // The query is escaped into the search parameter: "a b" asks for
  // "/api/domaincollection/?search=a+b".
  auto got = doSmartRequestGet(sformat("/api/domaincollection/?search=%s", queryEscape(query)), token, yggOn);
  if (got.err) return fail(*got.err);
  return DecodeDomainCollectionSearch(got.value);
}

Result<CidrMap> VelmoraAPI::getCidr(const std::string& path, const std::string& token, bool yggOn) const {
  auto got = doSmartRequestGet(path, token, yggOn);
  if (got.err) return fail(*got.err);
  return decodeCidr(got.value);
}

Result<CidrMap> VelmoraAPI::GetRuCidrIPv4(const std::string& token, bool yggOn) const {
  return getCidr("/api/openaccess/ipv4-ru.json", token, yggOn);
}

Result<CidrMap> VelmoraAPI::GetRuCidrIPv6(const std::string& token, bool yggOn) const {
  return getCidr("/api/openaccess/ipv6-ru.json", token, yggOn);
}

Result<void> VelmoraAPI::DeleteDevice(const std::string& token, bool yggOn) const {
  auto got = doSmartRequestDelete("/api/delete_device/", token, yggOn);
  // The response body is discarded; only the status matters.
  if (got.err) return fail(*got.err);
  return {};
}

}  // namespace velmora::api
