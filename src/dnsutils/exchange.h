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

// "i/o timeout": the exchange's own time-out passed (not the context's).
const Error& ErrIOTimeout();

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

// Splits "host:port" / "[host]:port"; false when there is no port.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port);
// "ip:port", brackets around IPv6 hosts.
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace velmora::dnsutils
