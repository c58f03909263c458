#pragma once
// Shared by the fuzz targets: a check that makes libFuzzer keep the input,
// and quiet logs (the parsers log what they refuse).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace velmora::fuzz {

inline void quietLogs() {
  logging::setSink([](std::string_view) {});
  stdlog::setSink([](std::string_view) {});
}

}  // namespace velmora::fuzz
