#pragma once
// The statuses the service's own methods end a call with.
#include <grpcpp/grpcpp.h>

#include "base/error.h"

namespace velmora::grpcserver {

// A call refused for want of the credential (see admission.h).
inline grpc::Status unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid service token");
}

// A failure of the work a call started; the client sees its text.
inline grpc::Status statusOf(const Error& e) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.message());
}

}  // namespace velmora::grpcserver
