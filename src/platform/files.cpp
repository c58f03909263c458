// The file work that is the same on every system.
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "base/utf8_path.h"
#include "platform/service_files.h"

namespace velmora::platform {

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(pathFromUTF8(src), std::ios::binary);
  if (!in) return fail(errorf("open %s: %s", src, std::strerror(errno)));
  return CopyFile(in, src, dst);
}

Result<void> CopyFile(std::istream& in, const std::string& srcName, const std::string& dst) {
  std::ofstream out(pathFromUTF8(dst), std::ios::binary | std::ios::trunc);
  if (!out) return fail(errorf("open %s: %s", dst, std::strerror(errno)));
  char buf[64 * 1024];
  // The last read is usually short and sets eof, but gcount still holds its bytes, so they are
  // written before the loop ends.
  while (in) {
    in.read(buf, sizeof buf);
    // bad() marks a real read error; reaching the end of the input only sets eof and fail, so it
    // is not an error here.
    if (in.bad()) return fail(errorf("read %s: %s", srcName, std::strerror(errno)));
    if (in.gcount() > 0 && !out.write(buf, in.gcount())) {
      return fail(errorf("write %s: %s", dst, std::strerror(errno)));
    }
  }
  // Flushing reports write errors still held in the buffer, because close() gives no result;
  // syncFile then pushes the bytes to stable storage.
  if (!out.flush()) return fail(errorf("write %s: %s", dst, std::strerror(errno)));
  out.close();
  return syncFile(dst);
}

}  // namespace velmora::platform
