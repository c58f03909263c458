/*
 * Scans the text once, tracking only whether it is inside a string and how many arrays and objects
 * are open, and fails at the first opening bracket that takes the count past maxDepth.
 */
#include "base/json_depth.h"

#include "base/format.h"

namespace velmora {

Result<void> checkJSONDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return fail(sformat("JSON nested deeper than %d levels", maxDepth));
        break;
      case ']':
      case '}':
        // Stray closers are clamped at zero; malformed text is left for the parser to reject.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace velmora
