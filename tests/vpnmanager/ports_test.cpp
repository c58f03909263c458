/*
 * Checks the free-port search on three neighbouring loopback ports, the outer two held and the
 * middle one free, and uses the shared LogCapture to count the debug lines the search writes.
 * PortRun tries triples from a base that depends on the process id, stepping by seven. It holds
 * base and base+2 and only briefly binds base+1. If no triple works, first stays 0, and both tests
 * assert it is nonzero before relying on the layout.
 */
#include <optional>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "vpnmanager/log_capture.h"
#include "vpnmanager/ports.h"

namespace velmora::vpnmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::LogCapture;

// Three neighbouring loopback ports: the outer two held, the middle one free.
struct PortRun {
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> low, high;
  int first = 0;
  PortRun() {
    // For example, pid 1234 starts at 20000 + 234 * 20 = 24680.
    for (int base = 20000 + (::getpid() % 500) * 20; base < 60000; base += 7) {
      try {
        low.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), base));
        {
          // The temporary acceptor proves base+1 can be bound and closes again at the end of its
          // scope.
          asio::ip::tcp::acceptor mid(
              io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base + 1)});
        }
        high.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(base + 2)));
        first = base;
        return;
      } catch (const std::system_error&) {
        low.reset();
        high.reset();
      }
    }
  }
};

TEST(FreePorts, ReturnsTheFirstFreePortAndProbesNoFurther) {
  PortRun run;
  ASSERT_NE(run.first, 0);
  LogCapture logs;
  // One port needed: the held start is refused and logged, the free start+1 fills the count, and
  // start+2 is never probed.
  auto ports = GetFindFreePorts(run.first, run.first + 2, 1);
  ASSERT_TRUE(ports.has_value()) << ports.error().str();
  EXPECT_THAT(*ports, ElementsAre(run.first + 1));
  // Only the held first port was refused; the held third one was never tried.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("GetFindFreePortslisten tcp 127.0.0.1:" + std::to_string(run.first)));
}

TEST(FreePorts, TooFewFreePortsIsAnErrorWithNoPorts) {
  PortRun run;
  ASSERT_NE(run.first, 0);
  struct Case {
    int start, end, count;
    std::string want;
  };
  // The reversed range start+2..start scans no ports, so it reports 0 found.
  const Case cases[] = {
      {run.first, run.first, 1, "only 0 free ports found, 1 required"},
      {run.first, run.first + 2, 2, "only 1 free ports found, 2 required"},
      {run.first + 2, run.first, 1, "only 0 free ports found, 1 required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = GetFindFreePorts(c.start, c.end, c.count);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().str(), c.want);
  }
  // Probing does not reserve: the free port can be bound right after.
  auto r = GetFindFreePorts(run.first + 1, run.first + 1, 1);
  ASSERT_TRUE(r.has_value());
  asio::ip::tcp::acceptor again(
      run.io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run.first + 1)});
  EXPECT_TRUE(again.is_open());
}

}  // namespace
}  // namespace velmora::vpnmanager
