/*
 * Both loggers share emit, which writes a finished line to the installed sink or else to standard
 * error, and timestamp, which formats local time. The levelled threshold lives in atomics, so
 * enabled() takes no lock; write builds its line first and holds the sink mutex only to emit. The
 * line logger guards its prefix and sink with a separate mutex.
 */
#include "base/log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velmora::logging {

namespace {

// level() and enabled() read only g_effective.
std::atomic<int> g_requested{static_cast<int>(Level::Info)};
std::atomic<int> g_effective{static_cast<int>(Level::Info)};

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

Sink& sinkRef() {
  static Sink s;
  return s;
}

}  // namespace

namespace detail {
void emit(Sink& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// Read once per process; -1 when the variable is unset or unparsable, and setLevel's comparison
// never prefers -1 over a real level.
int envLevel() {
  static const int lvl = [] {
    const char* v = std::getenv("VELMORA_LOG_LEVEL");
    Level l;
    if (v && parseLevel(v, l)) return static_cast<int>(l);
    return -1;
  }();
  return lvl;
}

std::string timestamp(const char* pattern) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

}  // namespace detail

using detail::emit;
using detail::timestamp;

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool parseLevel(std::string_view name, Level& out) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") lower = "warning";
  // Relies on the Level values running without gaps from Panic (0) to Trace.
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i) {
    if (levelName(static_cast<Level>(i)) == lower) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

void setLevel(Level l) {
  g_requested = static_cast<int>(l);
  int env = detail::envLevel();
  // Larger means more verbose, so the environment can raise verbosity but never lower it:
  // setLevel(Info = 4) with VELMORA_LOG_LEVEL=debug (5) leaves 5.
  g_effective = env > static_cast<int>(l) ? env : static_cast<int>(l);
}

Level level() { return static_cast<Level>(g_effective.load()); }

bool enabled(Level l) { return static_cast<int>(l) <= g_effective.load(); }

void setSink(Sink sink) {
  std::lock_guard lk(sinkMutex());
  sinkRef() = std::move(sink);
}

void write(Level l, const std::string& msg) {
  if (!enabled(l)) return;
  std::string line = fmt::format("time={} level={} msg={}\n", quote(timestamp("%Y-%m-%dT%H:%M:%S%z")),
                                 levelName(l), quote(msg));
  std::lock_guard lk(sinkMutex());
  emit(sinkRef(), line);
}

// std::_Exit runs no destructors or atexit handlers, so both streams are flushed by hand first.
void panicWrite(const std::string& msg) {
  write(Level::Panic, msg);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

// At a Panic threshold write drops this record, yet the process still exits with status 1.
void fatalWrite(const std::string& msg) {
  write(Level::Fatal, msg);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace velmora::logging

namespace velmora::stdlog {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::string& prefixRef() {
  static std::string p;
  return p;
}
logging::Sink& sinkRef() {
  static logging::Sink s;
  return s;
}
}  // namespace

void setPrefix(std::string p) {
  std::lock_guard lk(mu());
  prefixRef() = std::move(p);
}

std::string prefix() {
  std::lock_guard lk(mu());
  return prefixRef();
}

void setSink(logging::Sink sink) {
  std::lock_guard lk(mu());
  sinkRef() = std::move(sink);
}

void output(const std::string& msg) {
  std::lock_guard lk(mu());
  std::string line = prefixRef() + logging::detail::timestamp("%Y/%m/%d %H:%M:%S") + " " + msg;
  // A newline is added only when missing, so a message that already ends in one is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  logging::detail::emit(sinkRef(), line);
}

}  // namespace velmora::stdlog
