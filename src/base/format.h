#pragma once
// Go-style formatting for the product's messages: %v %s %d %q %#q %w plus the
// usual %x %t %f %e %g %c and width/precision flags. Values are converted to
// a small tagged form first so the formatter itself is not a template.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace velmora {

struct FmtArg {
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Nil, Other };
  Kind kind = Kind::Nil;
  std::string s;  // Str, Other (already rendered as %v)
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::optional<Error> err;
  const char* type = "nil";  // Go type name for %!verb(type=value) diagnostics
};

// Types that render themselves for %v provide `std::string str() const`.
template <class T>
concept HasStr = requires(const T& t) {
  { t.str() } -> std::convertible_to<std::string>;
};

FmtArg toFmtArg(const FmtArg& a);
FmtArg toFmtArg(std::string_view s);
inline FmtArg toFmtArg(const std::string& s) { return toFmtArg(std::string_view(s)); }
inline FmtArg toFmtArg(const char* s) { return toFmtArg(std::string_view(s ? s : "")); }
FmtArg toFmtArg(const Error& e);
FmtArg toFmtArg(const std::optional<Error>& e);
FmtArg toFmtArg(std::nullptr_t);
FmtArg toFmtArg(bool b);
FmtArg toFmtArg(double d);
inline FmtArg toFmtArg(float f) { return toFmtArg(static_cast<double>(f)); }
FmtArg fmtSigned(std::int64_t v);
FmtArg fmtUnsigned(std::uint64_t v);
template <std::signed_integral T>
FmtArg toFmtArg(T v) { return fmtSigned(v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
FmtArg toFmtArg(T v) { return fmtUnsigned(v); }
FmtArg fmtOther(std::string rendered);
template <HasStr T>
FmtArg toFmtArg(const T& v) { return fmtOther(v.str()); }
template <class T>
FmtArg toFmtArg(const std::vector<T>& v);
template <class K, class V>
FmtArg toFmtArg(const std::map<K, V>& m);

std::string formatArgs(std::string_view format, std::span<const FmtArg> args);
// Go's Sprint: a blank only between neighbouring values that are both not text.
std::string sprintArgs(std::span<const FmtArg> args);
// Go's Sprintln without the newline: blanks between all values.
std::string sprintlnArgs(std::span<const FmtArg> args);

template <class... Args>
std::string sformat(std::string_view format, const Args&... args) {
  const FmtArg packed[] = {toFmtArg(args)..., FmtArg{}};
  return formatArgs(format, std::span<const FmtArg>(packed, sizeof...(Args)));
}

template <class... Args>
std::string sprint(const Args&... args) {
  const FmtArg packed[] = {toFmtArg(args)..., FmtArg{}};
  return sprintArgs(std::span<const FmtArg>(packed, sizeof...(Args)));
}

template <class... Args>
std::string sprintln(const Args&... args) {
  const FmtArg packed[] = {toFmtArg(args)..., FmtArg{}};
  return sprintlnArgs(std::span<const FmtArg>(packed, sizeof...(Args)));
}

// An error whose text is the formatted message; every %w operand becomes a
// cause, so is() sees through it.
Error errorfArgs(std::string_view format, std::span<const FmtArg> args);
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  const FmtArg packed[] = {toFmtArg(args)..., FmtArg{}};
  return errorfArgs(format, std::span<const FmtArg>(packed, sizeof...(Args)));
}

// strconv.Quote / strconv.CanBackquote equivalents.
std::string quote(std::string_view s);
bool canBackquote(std::string_view s);

template <class T>
FmtArg toFmtArg(const std::vector<T>& v) {
  std::vector<FmtArg> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(toFmtArg(x));
  return fmtOther("[" + sprintlnArgs(items) + "]");
}

template <class K, class V>
FmtArg toFmtArg(const std::map<K, V>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += sformat("%v:%v", k, v);
  }
  return fmtOther(out + "]");
}

}  // namespace velmora
