#pragma once
// Who may call the service: every call must carry the credential derived from
// the service token, and every answer proves that the service knows the token
// (see grpcclient/auth.h). Also names a caller to the operating system, for
// file work done with the caller's rights.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/service_files.h"

namespace velmora::grpcserver {

class Admission {
public:
  explicit Admission(std::string token);

  // Adds this process's nonce and the proof for the caller's nonce to the
  // answer, and tells whether the call carries the credential.
  bool admit(grpc::CallbackServerContext* ctx) const;
  // The caller of a call, told apart by its connection to the listening port.
  platform::LoopbackCaller caller(grpc::CallbackServerContext* ctx) const;
  // The port the host listens on, known once it is bound.
  void listeningOn(std::uint16_t port) { port_ = port; }

private:
  const std::string token_;
  const std::string nonce_;       // fresh for each service process
  const std::string credential_;  // what callers must present
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace velmora::grpcserver
