#pragma once
// A bound on the nesting of JSON documents that come from outside (backend
// replies, stored server lists and settings, engine configurations). The
// parser itself copes with any depth, but copying, encoding and destroying a
// value recurse once per level, so a reply of a few hundred kilobytes of
// brackets would overflow the stack of whichever thread touches it next.
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace velmora {

// Far deeper than any document we exchange (about ten levels), far shallower
// than what a one-megabyte thread stack can recurse through.
inline constexpr std::size_t kMaxJSONDepth = 128;

// Fails with "JSON nested deeper than 128 levels" when arrays and objects
// open more than `maxDepth` levels deep; brackets inside strings do not count.
// Says nothing else about the text: parse it afterwards as usual.
Result<void> checkJSONDepth(std::string_view text, std::size_t maxDepth = kMaxJSONDepth);

}  // namespace velmora
