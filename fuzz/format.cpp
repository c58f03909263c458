// The Go-style formatter with any format string and a few values of each
// kind: widths, precisions and floats must neither overflow nor read stale
// memory, whatever the verb.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "fuzz_common.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<FmtArg> args;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        args.push_back(toFmtArg(in.ConsumeIntegral<std::int64_t>()));
        break;
      case 1:
        args.push_back(toFmtArg(in.ConsumeIntegral<std::uint64_t>()));
        break;
      case 2:
        args.push_back(toFmtArg(in.ConsumeFloatingPoint<double>()));
        break;
      case 3:
        args.push_back(toFmtArg(in.ConsumeBool()));
        break;
      case 4:
        args.push_back(toFmtArg(Error(in.ConsumeRandomLengthString(32))));
        break;
      default:
        args.push_back(toFmtArg(in.ConsumeRandomLengthString(32)));
        break;
    }
  }
  const std::string format = in.ConsumeRemainingBytesAsString();
  (void)formatArgs(format, args);
  Error e = errorfArgs(format, args);
  // Only a %w operand becomes a cause.
  if (format.find('w') == std::string::npos) FUZZ_CHECK(e.causes().empty());
  (void)sprintArgs(args);
  (void)quote(format);
  if (canBackquote(format)) FUZZ_CHECK(format.find('`') == std::string::npos);
  return 0;
}
