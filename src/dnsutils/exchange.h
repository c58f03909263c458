#pragma once
// One DNS message exchange with one server over UDP or TCP, interrupted when
// the context ends.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::dnsutils {

struct ExchangeOptions {
  std::string network = "udp";                  // "udp" or "tcp"
  std::chrono::milliseconds timeout{5000};      // whole exchange, connect included
  std::chrono::milliseconds dialTimeout{5000};  // TCP connect
};

// `server` is "ip:port" or "[ipv6]:port". The response must carry the
// query's id; on UDP other datagrams are ignored until the time-out.
Result<std::vector<std::uint8_t>> exchange(const Context& ctx, const std::string& server,
                                           const std::vector<std::uint8_t>& query,
                                           const ExchangeOptions& opts);

}  // namespace velmora::dnsutils
