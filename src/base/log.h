#pragma once
// Two logs. The levelled logger (panic … trace, one threshold) and the plain
// line logger (date and time, optional prefix, standard error). A fatal
// record always ends the process with status 1, even when the threshold
// hides it. VELMORA_LOG_LEVEL may make the threshold more verbose.
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace velmora::logging {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view levelName(Level l);
// Accepts the names above ("warn" too), any case; false when unknown.
bool parseLevel(std::string_view name, Level& out);

void setLevel(Level l);
Level level();
bool enabled(Level l);

// Where records go (standard error by default). Tests capture with this.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);

void write(Level l, const std::string& msg);

// A panic record is written and ends the process with status 2.
[[noreturn]] void panicWrite(const std::string& msg);
template <class... A> [[noreturn]] void panic(const A&... a) { panicWrite(sprint(a...)); }
template <class... A> [[noreturn]] void fatal(const A&... a);
template <class... A> void error(const A&... a) { if (enabled(Level::Error)) write(Level::Error, sprint(a...)); }
template <class... A> void warning(const A&... a) { if (enabled(Level::Warning)) write(Level::Warning, sprint(a...)); }
template <class... A> void info(const A&... a) { if (enabled(Level::Info)) write(Level::Info, sprint(a...)); }
template <class... A> void debug(const A&... a) { if (enabled(Level::Debug)) write(Level::Debug, sprint(a...)); }
template <class... A> void trace(const A&... a) { if (enabled(Level::Trace)) write(Level::Trace, sprint(a...)); }

template <class... A> [[noreturn]] void panicf(std::string_view f, const A&... a) { panicWrite(sformat(f, a...)); }
template <class... A> [[noreturn]] void fatalf(std::string_view f, const A&... a);
template <class... A> void errorf(std::string_view f, const A&... a) { if (enabled(Level::Error)) write(Level::Error, sformat(f, a...)); }
template <class... A> void warningf(std::string_view f, const A&... a) { if (enabled(Level::Warning)) write(Level::Warning, sformat(f, a...)); }
template <class... A> void infof(std::string_view f, const A&... a) { if (enabled(Level::Info)) write(Level::Info, sformat(f, a...)); }
template <class... A> void debugf(std::string_view f, const A&... a) { if (enabled(Level::Debug)) write(Level::Debug, sformat(f, a...)); }
template <class... A> void tracef(std::string_view f, const A&... a) { if (enabled(Level::Trace)) write(Level::Trace, sformat(f, a...)); }

[[noreturn]] void fatalWrite(const std::string& msg);

template <class... A> [[noreturn]] void fatal(const A&... a) { fatalWrite(sprint(a...)); }
template <class... A> [[noreturn]] void fatalf(std::string_view f, const A&... a) { fatalWrite(sformat(f, a...)); }

}  // namespace velmora::logging

// The plain line logger: "[prefix]YYYY/MM/DD HH:MM:SS message".
namespace velmora::stdlog {

void setPrefix(std::string prefix);
std::string prefix();
void setSink(logging::Sink sink);
void output(const std::string& msg);

template <class... A> void printf(std::string_view f, const A&... a) { output(velmora::sformat(f, a...)); }
template <class... A> void print(const A&... a) { output(sprint(a...)); }
template <class... A> void println(const A&... a) { output(sprintln(a...)); }

}  // namespace velmora::stdlog
