#pragma once
// The backend's JSON documents, decoded without any transport: reply bodies,
// the server list (also kept in the settings and decoded again at every
// start) and collection search results.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/domain_collection.h"
#include "model/vpnserver.h"

namespace velmora::api {

// A reply body as JSON.
Result<nlohmann::json> parseReplyJSON(const std::string& body);

// The one decoder of a server-list document, whether it comes from the
// backend or from the settings. It needs an object with a "servers" array
// (absent or null fails); a null entry is an empty record, a missing
// "subscription_id" is 0. Every record gets its own State queue. On a
// decoding error: no servers, 0 and the error.
Result<std::pair<model::ServerList, int>> ParseVPNJSONNew(const std::string& document);

// The "results" of a collection search, in the backend's order, none enabled.
Result<std::vector<model::DomainCollection>> DecodeDomainCollectionSearch(const std::string& body);

}  // namespace velmora::api
