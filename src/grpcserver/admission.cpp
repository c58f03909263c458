#include "grpcserver/admission.h"

#include <string_view>

#include "grpcclient/auth.h"

namespace velmora::grpcserver {

Admission::Admission(std::string token)
    : token_(std::move(token)),
      nonce_(grpcclient::newNonce()),
      credential_(token_.empty() || nonce_.empty() ? std::string()
                                                   : grpcclient::clientCredential(token_, nonce_)) {}

bool Admission::admit(grpc::CallbackServerContext* ctx) const {
  const auto& md = ctx->client_metadata();
  // The proof goes with the first answer (initial metadata) and with the
  // final status, which is all an answer refused at once has.
  if (auto it = md.find(grpcclient::kClientNonceKey); it != md.end() && !credential_.empty()) {
    std::string_view clientNonce(it->second.data(), it->second.size());
    if (grpcclient::isNonce(clientNonce)) {
      std::string proof = grpcclient::serviceProof(token_, clientNonce, nonce_);
      ctx->AddInitialMetadata(grpcclient::kServiceNonceKey, nonce_);
      ctx->AddInitialMetadata(grpcclient::kServiceProofKey, proof);
      ctx->AddTrailingMetadata(grpcclient::kServiceNonceKey, nonce_);
      ctx->AddTrailingMetadata(grpcclient::kServiceProofKey, proof);
    }
  }
  auto range = md.equal_range(grpcclient::kAuthorizationKey);
  bool ok = false;
  for (auto it = range.first; it != range.second; ++it) {
    // Every value is compared, so timing says nothing about which one matched.
    ok |= grpcclient::sameSecret(std::string_view(it->second.data(), it->second.size()), credential_);
  }
  return ok;
}

platform::LoopbackCaller Admission::caller(grpc::CallbackServerContext* ctx) const {
  return {ctx->peer(), port_.load()};
}

}  // namespace velmora::grpcserver
