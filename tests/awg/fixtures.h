#pragma once
// Shared pieces of the tunnel-layer tests: test keys, a fake machine with a
// physical interface, and the two logs captured as lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "integration/proc.h"
#include "platform/fake/fake_network.h"

namespace velmora::awg::testing {

// Test keys (never used anywhere else): private, its public key.
inline constexpr const char* kClientPriv = "6JNTWbs7BoeQe3RdfmgzByW9nN243ZcoSeAOr1XRwFU=";
inline constexpr const char* kClientPub = "penVDHUiY+R+xenjilUnI6vIxx7m4wh9ydiy5N3DET8=";
inline constexpr const char* kServerPub = "8BPVPeg4H/OObqndVBeMt0PDP8lwNMGWdvehOcVs208=";
inline constexpr const char* kServerPubHex =
    "f013d53de8381ff38e6ea9dd54178cb743c33fc97034c19676f7a139c56cdb4f";
inline constexpr const char* kOtherPub = "xGCkVORSMMUkmmvalpeeqButCPPWO03M79YKAA9E2iI=";
inline constexpr const char* kThirdPub = "X0EsxO5iHz8nTVp0NYjOLHmQ1yIuVp97KrGBLXrsMxA=";

using velmora::testing::eventually;

// Both logs, captured while the object lives.
class LogCapture {
public:
  LogCapture() {
    previous_ = logging::level();
    logging::setLevel(logging::Level::Trace);
    auto sink = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
    logging::setSink(sink);
    stdlog::setSink(sink);
  }
  ~LogCapture() {
    logging::setSink(nullptr);
    stdlog::setSink(nullptr);
    logging::setLevel(previous_);
    stdlog::setPrefix("");
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  std::size_t count(const std::string& text) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logging::Level previous_;
};

// A machine with one physical interface ("Ethernet", MTU 1500) and its
// default routes: 192.0.2.1 for IPv4, 2001:db8:1::1 for IPv6.
struct PhysicalMachine {
  platform::fake::FakeTunnelMachine m;
  platform::Luid eth = 0;

  PhysicalMachine() {
    eth = m.net->addInterface("Ethernet");
    m.net->addAddress(eth, "192.0.2.10/24");
    m.net->addRoute("0.0.0.0/0", "192.0.2.1", eth, 0);
    m.net->addRoute("::/0", "2001:db8:1::1", eth, 0);
  }
};

}  // namespace velmora::awg::testing
