// What every started program shares: its environment and how its output
// becomes lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/child_start.h"

using namespace velmora::platform::linuxos;

namespace {

// Feeds output through a pipe into readChildLines and collects each line it reports, in order;
// O_CLOEXEC keeps both ends out of any child started meanwhile.
std::vector<std::string> linesOf(const std::string& output) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // More than a pipe holds: the writer must run beside the reader.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < output.size()) {
      // Writes in a loop because one write may take only part; an error or zero write stops early,
      // and closing p[1] gives the reader end of file.
      const ssize_t n = ::write(p[1], output.data() + off, output.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  // Returns once the writer's close brings end of file.
  readChildLines(p[0], [&](const std::string& line) { lines.push_back(line); });
  writer.join();
  ::close(p[0]);
  return lines;
}

// The 70000-byte line comes back as 65536 bytes, then the remaining 4464, then "next". In the
// second case the "\r" before "\n" is dropped, the empty line stays, and a last line with no
// newline is still reported.
TEST(ChildLines, SplitsOutputIntoLines) {
  const std::string big(70000, 'x');
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one\ntwo\r\n\nlast", {"one", "two", "", "last"}},
      // A line longer than 64 KiB comes in pieces; its end is still a line.
      {big + "\nnext\n", {big.substr(0, 64 * 1024), big.substr(64 * 1024), "next"}},
  };
  // A failed case names only the first 20 characters of its output.
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.output), c.lines) << c.output.substr(0, 20);
}

TEST(ChildEnvironment, ReplacesAndDropsVariables) {
  ::setenv("VELMORA_TEST_KEPT", "1", 1);
  ::setenv("VELMORA_TEST_REPLACED", "old", 1);
  ::setenv("VELMORA_TEST_DROPPED", "1", 1);
  // Entries in the first list replace or add to the process environment; entries the filter
  // matches are left out.
  const auto env =
      childEnvironment({"VELMORA_TEST_REPLACED=new", "VELMORA_TEST_ADDED=1"},
                       [](const std::string& kv) { return kv.starts_with("VELMORA_TEST_DROPPED="); });
  // Counting by prefix makes a duplicate entry show as a count above one.
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& kv) { return kv.starts_with(prefix); });
  };
  EXPECT_EQ(count("VELMORA_TEST_KEPT=1"), 1);
  // Exactly one REPLACED entry, and it holds the new value.
  EXPECT_EQ(count("VELMORA_TEST_REPLACED="), 1);
  EXPECT_EQ(count("VELMORA_TEST_REPLACED=new"), 1);
  EXPECT_EQ(count("VELMORA_TEST_ADDED=1"), 1);
  EXPECT_EQ(count("VELMORA_TEST_DROPPED="), 0);
  for (const char* v : {"VELMORA_TEST_KEPT", "VELMORA_TEST_REPLACED", "VELMORA_TEST_DROPPED"}) ::unsetenv(v);
}

}  // namespace
