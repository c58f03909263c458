#include "dnsutils/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

namespace velmora::dnsutils {
namespace {

using Wire = std::vector<std::uint8_t>;

void put16(Wire& w, std::uint16_t v) {
  w.push_back(static_cast<std::uint8_t>(v >> 8));
  w.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A response header (id 0x1234, QR RD RA, NOERROR) with the given counts.
Wire header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  Wire w;
  for (std::uint16_t v : {std::uint16_t{0x1234}, std::uint16_t{0x8180}, qd, an, ns, ar}) put16(w, v);
  return w;
}

// One record owned by the root name, with empty or given rdata.
void record(Wire& w, std::uint16_t type, std::uint16_t cls, const Wire& rdata = {}) {
  w.push_back(0);
  put16(w, type);
  put16(w, cls);
  for (int i = 0; i < 4; ++i) w.push_back(0);  // TTL
  put16(w, static_cast<std::uint16_t>(rdata.size()));
  w.insert(w.end(), rdata.begin(), rdata.end());
}

constexpr std::uint16_t kTSIG = 250, kOPT = 41, kA = 1, kIN = 1, kANY = 255;

// An answer that repeats a TSIG record: ldns keeps the last one and leaks the
// others, so every such answer would cost the client about its own size.
Wire repeatedTSIG(std::uint16_t copies) {
  Wire w = header(0, 0, 0, copies);
  for (std::uint16_t i = 0; i < copies; ++i) record(w, kTSIG, kANY);
  return w;
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
std::size_t heapInUse() {
  return mallinfo2().uordblks;
}
#endif

TEST(ParseResponse, RepeatedTSIGRecordsAreRefusedWithoutGrowingMemory) {
  const Wire wire = repeatedTSIG(5900);
  ASSERT_GT(wire.size(), 64000u);
  auto r = parseResponse(wire);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("TSIG"), std::string::npos) << r.error().message();
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer LeakSanitizer does this check at exit.
  const std::size_t before = heapInUse();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(parseResponse(wire));
  EXPECT_LT(heapInUse(), before + 64 * 1024);
#endif
}

TEST(ParseResponse, RecordShapesBeyondWhatAQueryNeedsAreRefused) {
  Wire manyAdditional = header(0, 0, 0, 65);
  for (int i = 0; i < 65; ++i) record(manyAdditional, kA, kIN, {192, 0, 2, 1});
  Wire countPastTheEnd = header(0, 1, 0, 0);
  Wire pointerPastTheEnd = header(0, 1, 0, 0);
  pointerPastTheEnd.push_back(0xC0);
  for (const Wire& w : {manyAdditional, countPastTheEnd, pointerPastTheEnd, Wire{0x12, 0x34}}) {
    EXPECT_FALSE(parseResponse(w)) << w.size();
  }
}

TEST(ParseResponse, OneTSIGIsFine) {
  Wire w = header(0, 1, 0, 2);
  record(w, kA, kIN, {192, 0, 2, 7});
  record(w, kOPT, 1232);
  record(w, kTSIG, kANY);
  auto r = parseResponse(w);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].address, "192.0.2.7");

  Wire tsigs = repeatedTSIG(1);
  EXPECT_TRUE(parseResponse(tsigs));
}

}  // namespace
}  // namespace velmora::dnsutils
