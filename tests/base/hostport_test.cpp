/*
 * Checks that splitHostPort accepts only text that carries an explicit port separator, removing
 * the brackets around IPv6 hosts, and that joinHostPort rebuilds the same text. It also checks
 * that the I/O timeout error matches the deadline error through is() but not the cancellation
 * error.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/hostport.h"

namespace velmora {

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"1.2.3.4:53", true, "1.2.3.4", "53"},
      {"[::1]:853", true, "::1", "853"},
      {"example.test:", true, "example.test", ""},
      {"example.test", false, "", ""},
      {"::1", false, "", ""},      // bare IPv6: no way to tell the port
      {"[::1]", false, "", ""},    // brackets without a port
      {"[::1]x53", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    ASSERT_EQ(splitHostPort(c.text, host, port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    // An empty port is left out of the round trip.
    if (!port.empty()) {
      EXPECT_EQ(joinHostPort(host, port), c.text);
    }
  }
}

TEST(HostPort, IOTimeoutIsADeadline) {
  EXPECT_EQ(ErrIOTimeout().str(), "i/o timeout");
  EXPECT_TRUE(ErrIOTimeout().is(ErrDeadlineExceeded()));
  EXPECT_FALSE(ErrIOTimeout().is(ErrCanceled()));
}

}  // namespace velmora
