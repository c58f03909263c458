#pragma once
// Mutual authentication of the local service and its clients. Both rest on
// one random token (64 hex digits) that never crosses the wire.
//
// The client makes the token, keeps it owner-only in its configuration folder
// and hands it to the service it starts; a service started otherwise makes
// its own and keeps it where only administrators can read it. Every answer of
// the service carries proof that it knows the token: an HMAC over the nonce
// the client sent with that call and the service's own nonce, fresh for each
// service process. The client believes no answer without it and sends nothing
// secret before it has one. Its credential on each call is an HMAC of the
// service's nonce: it opens calls on that service process only, so a stranger
// who comes by one cannot use it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::grpcclient {

inline constexpr const char* kTokenFileName = "service-token";
inline constexpr const char* kVelmoraFolderName = "velmora";
inline constexpr const char* kAuthorizationKey = "authorization";
inline constexpr const char* kClientNonceKey = "velmora-client-nonce";
inline constexpr const char* kServiceNonceKey = "velmora-service-nonce";
inline constexpr const char* kServiceProofKey = "velmora-service-proof";

// <userConfigDir>/velmora: the folder of "settings.dat".
std::string velmoraConfigFolder(const std::string& userConfigDir);
// The client's token file in it.
std::string serviceTokenPath(const std::string& userConfigDir);
// The token files a client of this machine's service knows, in order: its
// own, which it hands to the service it starts, and the one a service started
// otherwise keeps in `serviceTokenFolder` (readable by administrators only).
std::vector<std::string> localServiceTokenFiles(const std::string& userConfigDir,
                                                const std::string& serviceTokenFolder);

// 32 random bytes as lower-case hex.
Result<std::string> newServiceToken();
bool isServiceToken(std::string_view text);
// The token in a token file (surrounding white space removed).
Result<std::string> readServiceToken(const std::string& path);
// The client's token: the one in its configuration folder, or a new one
// written there first, owner-only.
Result<std::string> ensureClientToken(const std::string& userConfigDir);

// 16 random bytes as lower-case hex; empty when no random bytes are to be had.
std::string newNonce();
bool isNonce(std::string_view text);
// What the service answers to a call that carried `clientNonce`.
std::string serviceProof(const std::string& token, std::string_view clientNonce,
                         std::string_view serviceNonce);
// The "authorization" value that opens calls on the service with that nonce.
std::string clientCredential(const std::string& token, std::string_view serviceNonce);
// Equality of two secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace velmora::grpcclient
