#pragma once
// The backend's REST client. Every call can travel three routes (mesh front,
// the chosen backend host over DNS-over-TLS, the local proxy) in that order;
// the caller sees the outcome of the last route tried.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/documents.h"
#include "api/transports.h"
#include "base/error.h"
#include "model/domain_collection.h"
#include "model/vpnserver.h"
#include "settings/velmora_settings.h"

namespace velmora::api {

// The backend refused the device token.
const Error& ErrInvalidDeviceToken();

// A body (or decoded value) together with the error that came with it: the
// backend's answer is kept even when its status is an error.
template <class T>
struct Answer {
  T value{};
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

struct Registration {
  std::string token;
  std::string pin;
};

struct Customer {
  float id = 0;  // above 0 once the device is linked to an account
  std::string first_name;
};

struct DeviceInfo {
  Customer customer;
  std::string pin;
};

struct soft {
  float version = 0;
  std::string url;
};

using CidrMap = std::map<std::string, std::vector<std::string>>;

class VelmoraAPI {
public:
  // `backend` serves the proxy route, built per request.
  VelmoraAPI(requestHandler ygg, requestHandler dot, settings::VelmoraSettings& settings,
             BackendSettings backend);

  requestHandler yggHandler;
  requestHandler dotHandler;

  Answer<Registration> RegTrhoghAPI(const std::string& regDev, const std::string& hashCheck,
                                    bool yggOn) const;
  // (first name, PIN, customer number) with whatever was decoded.
  Answer<DeviceInfo> GetDeviceInfo(const std::string& token, bool yggOn) const;
  // The server-list document as text, also when it fails to decode.
  Answer<std::string> GetAWGTunnels(const std::string& token, bool yggOn) const;
  Answer<soft> GetUpdates(const std::string& token, bool yggOn) const;
  Result<std::vector<model::DomainCollection>> SearchDomainCollection(const std::string& token, bool yggOn,
                                                                      const std::string& query) const;
  Result<CidrMap> GetRuCidrIPv4(const std::string& token, bool yggOn) const;
  Result<CidrMap> GetRuCidrIPv6(const std::string& token, bool yggOn) const;
  Result<void> DeleteDevice(const std::string& token, bool yggOn) const;

  // Sends `mesh` when usable, then `dot`, then `dot` through the local
  // proxy, until one route answers.
  Result<HttpResponse> doSmartRequest(const std::optional<HttpRequest>& mesh,
                                      const std::optional<HttpRequest>& dot, bool meshUsable) const;
  Answer<std::string> doSmartRequestGet(const std::string& path, const std::string& token, bool yggOn) const;
  Answer<std::string> doSmartRequestDelete(const std::string& path, const std::string& token,
                                           bool yggOn) const;

private:
  Result<CidrMap> getCidr(const std::string& path, const std::string& token, bool yggOn) const;
  settings::VelmoraSettings* settings_;
  BackendSettings backend_;
};

// Selects the backend (blocking for the health checks) and builds both
// handlers: the chosen host over DNS-over-TLS and the mesh front over the
// mesh DNS servers.
std::shared_ptr<VelmoraAPI> NewVelmoraAPI(const BackendSettings& backend,
                                          settings::VelmoraSettings& settings);

// The text as a URL query value ("a b&c" → "a+b%26c").
std::string queryEscape(const std::string& s);

}  // namespace velmora::api
