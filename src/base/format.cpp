/*
 * Implements a printf-style formatter that follows Go's fmt verbs and its %!-style error markers.
 * Each argument is first turned into a FmtArg that carries a kind, its value and a Go-style type
 * name used in those markers. formatImpl scans the format, parses flags, width, precision and verb
 * into a Spec, and hands each argument to formatOne, which renders it and lets pad apply the
 * width. errorfArgs also collects the errors given to %w as the causes of the Error it returns,
 * while sprintArgs and sprintlnArgs join plain value texts without a format.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora {

FmtArg toFmtArg(const FmtArg& a) { return a; }

FmtArg toFmtArg(std::string_view s) {
  FmtArg a;
  a.kind = FmtArg::Kind::Str;
  a.s = std::string(s);
  a.type = "string";
  return a;
}

FmtArg toFmtArg(const Error& e) {
  FmtArg a;
  a.kind = FmtArg::Kind::Err;
  a.err = e;
  a.s = e.message();
  // The type name appears in markers, e.g. %d on an error whose message is "x" gives
  // "%!d(*errors.errorString=x)".
  a.type = "*errors.errorString";
  return a;
}

FmtArg toFmtArg(const std::optional<Error>& e) {
  if (e) return toFmtArg(*e);
  // An empty optional prints like nil: "<nil>" under %v and "%!s(<nil>)" under %s.
  return toFmtArg(nullptr);
}

FmtArg toFmtArg(std::nullptr_t) {
  FmtArg a;
  a.kind = FmtArg::Kind::Nil;
  a.s = "<nil>";
  return a;
}

FmtArg toFmtArg(bool b) {
  FmtArg a;
  a.kind = FmtArg::Kind::Bool;
  a.b = b;
  a.type = "bool";
  return a;
}

FmtArg toFmtArg(double d) {
  FmtArg a;
  a.kind = FmtArg::Kind::Float;
  a.f = d;
  a.type = "float64";
  return a;
}

FmtArg fmtSigned(std::int64_t v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Int;
  a.i = v;
  a.type = "int";
  return a;
}

FmtArg fmtUnsigned(std::uint64_t v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Uint;
  a.u = v;
  a.type = "uint";
  return a;
}

FmtArg fmtOther(std::string rendered) {
  FmtArg a;
  a.kind = FmtArg::Kind::Other;
  a.s = std::move(rendered);
  a.type = "value";
  return a;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 with length 1 for an invalid byte.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Worked example: the bytes 0xC3 0xA9 give len 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9,
  // returned with length 2.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {static_cast<char32_t>(-1), 1};
  }
  if (i + len > s.size()) return {static_cast<char32_t>(-1), 1};
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {static_cast<char32_t>(-1), 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // This rejects overlong forms (0xC0 0x80 decodes to 0, below min 0x80), values past U+10FFFF and
  // surrogates. Each rejection consumes one byte, so the caller resyncs at the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {static_cast<char32_t>(-1), 1};
  }
  return {cp, len};
}

// An approximation of unicode.IsPrint good enough for messages: controls,
// the C1 block, separators other than the ASCII space and unassigned
// specials count as non-printable.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  if (r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
      r == 0x205F || r == 0x3000) {
    return false;  // spaces other than U+0020
  }
  return true;
}

// Expects a valid code point. Example: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 &
// 0x3F) = 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
  static const char* hex = "0123456789abcdef";
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintRune(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += hex[(r >> 4) & 0xF];
    out += hex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += hex[(r >> s) & 0xF];
  }
}

std::string quoteWith(std::string_view s, char q) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    // A byte that is not valid UTF-8 is written as \x and its two hex digits, e.g. a lone 0xFF
    // byte as \xff.
    if (r == static_cast<char32_t>(-1)) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      appendEscapedRune(out, r, q);
    }
    i += len;
  }
  out += q;
  return out;
}

// Go's bound on widths and precisions: anything larger is a malformed verb.
constexpr int kMaxFmtNumber = 1000000;

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Example: "-5" with width 4 and the zero flag gives "-005", the zeros going after the sign; "é"
// with width 3 counts one rune and gets two spaces. The minus flag is checked first, so it always
// pads on the right with spaces, and zeros are used only for numeric values.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  // Width counts runes, as in Go.
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    i += decodeRune(s, i).second;
    ++runes;
  }
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = static_cast<size_t>(sp.width) - runes;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, std::string(n, '0'));
    return s;
  }
  return std::string(n, ' ') + s;
}

// std::to_chars into a buffer sized for the longest text it can give: a
// sign, up to 309 integer digits, the point and `prec` decimals, or an
// exponent of three digits. A failure is still never read as text.
std::string floatChars(double v, std::chars_format fmt, int prec) {
  std::string buf(330 + static_cast<size_t>(prec < 0 ? 0 : prec), '\0');
  auto r = prec < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt)
                    : std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, prec);
  // On failure the marker is returned, so the zero-filled buffer is never used as text.
  if (r.ec != std::errc{}) return "%!(BADFLOAT)";
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// Worked examples for %v: 1234567.0 gives sci "1.234567e+06", exp 6 >= 6, so it stays
// "1.234567e+06"; 0.0001 gives "1e-04", exp -4 is not below -4, so it becomes "0." + "000" + "1" =
// "0.0001"; 100.0 gives "1e+02" and digits "1" padded to intLen 3 as "100".
std::string shortestFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (verb == 'f' || verb == 'F') return floatChars(v, std::chars_format::fixed, prec < 0 ? 6 : prec);
  if (verb == 'e' || verb == 'E') {
    std::string out = floatChars(v, std::chars_format::scientific, prec < 0 ? 6 : prec);
    if (verb == 'E') {
      for (auto& c : out) c = c == 'e' ? 'E' : c;
    }
    return out;
  }
  // %v / %g with shortest digits: exponent form when exp < -4 || exp >= 6
  // (or the precision, when one is given).
  std::string sci = floatChars(v, std::chars_format::scientific, prec < 0 ? -1 : (prec == 0 ? 0 : prec - 1));
  auto epos = sci.find('e');
  int exp = 0;
  // The leading '+' of the exponent is skipped because from_chars does not accept it.
  if (epos == std::string::npos ||
      std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp).ec !=
          std::errc{}) {
    return sci;
  }
  std::string mant = sci.substr(0, epos);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (prec >= 0) {  // %g drops trailing zeros
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
  std::string out = neg ? "-" : "";
  // With a precision the switch point is the precision itself: %.3g of 1234.0 gives digits "123"
  // and exp 3 >= 3, so "1.23e+03". The exponent always has at least two digits.
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto intLen = static_cast<size_t>(exp + 1);
  if (digits.size() <= intLen) {
    out += digits + std::string(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  return out;
}

std::string toHex(std::string_view bytes, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// Example: %d given the string "a" gives "%!d(string=a)".
std::string badVerb(const Spec& sp, const FmtArg& a, const std::string& value) {
  std::string out = "%!";
  out += sp.verb;
  out += '(';
  out += a.type;
  out += '=';
  out += value;
  out += ')';
  return out;
}

std::string valueText(const FmtArg& a);

std::string formatOne(const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (sp.verb) {
    case 'v':
    case 'w':
      // Floats under %v use the shortest %g form, e.g. 1e21 prints as "1e+21".
      if (a.kind == K::Float) return pad(shortestFloat(a.f, 'g', -1), sp, true);
      if (sp.plus && (a.kind == K::Int) && a.i >= 0) return pad("+" + valueText(a), sp, true);
      return pad(valueText(a), sp, a.kind == K::Int || a.kind == K::Uint);
    case 's':
      if (a.kind == K::Str || a.kind == K::Err || a.kind == K::Other || a.kind == K::Nil) {
        // A nil under %s is rendered as the "%!s(<nil>)" marker, then padded.
        std::string s = a.kind == K::Nil ? "%!s(<nil>)" : a.s;
        // A precision cuts strings by runes, not bytes: %.1s of "éa" keeps the two bytes of "é".
        if (sp.prec >= 0 && a.kind == K::Str) {
          size_t at = 0;
          for (int n = 0; n < sp.prec && at < s.size(); ++n) at += decodeRune(s, at).second;
          s.resize(at);
        }
        return pad(s, sp, false);
      }
      return badVerb(sp, a, valueText(a));
    case 'd':
      if (a.kind == K::Int) {
        std::string s = std::to_string(a.i);
        if (sp.plus && a.i >= 0) s = "+" + s;
        return pad(s, sp, true);
      }
      if (a.kind == K::Uint) return pad((sp.plus ? "+" : "") + std::to_string(a.u), sp, true);
      return badVerb(sp, a, valueText(a));
    case 'q':
      if (a.kind == K::Str || a.kind == K::Err || a.kind == K::Other) {
        // %#q uses backquotes only when canBackquote accepts the text; otherwise, or without '#',
        // it falls back to a double-quoted escape.
        if (sp.sharp && canBackquote(a.s)) return pad("`" + a.s + "`", sp, false);
        return pad(quote(a.s), sp, false);
      }
      if (a.kind == K::Int || a.kind == K::Uint) {
        // An integer under %q prints as a quoted rune; values past U+10FFFF or in the surrogate
        // range become U+FFFD.
        auto r = static_cast<char32_t>(a.kind == K::Int ? a.i : static_cast<std::int64_t>(a.u));
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
        std::string out = "'";
        appendEscapedRune(out, r, '\'');
        return pad(out + "'", sp, false);
      }
      return badVerb(sp, a, valueText(a));
    case 'x':
    case 'X': {
      bool up = sp.verb == 'X';
      if (a.kind == K::Str || a.kind == K::Other) return pad(toHex(a.s, up), sp, false);
      if (a.kind == K::Int || a.kind == K::Uint) {
        bool neg = a.kind == K::Int && a.i < 0;
        // The magnitude is computed as -(i + 1) + 1 in unsigned form so that the most negative
        // int64 does not overflow. Example: -255 gives 255, hex "ff", with '#' "0xff", and finally
        // "-0xff".
        std::uint64_t v = a.kind == K::Uint ? a.u
                                             : (neg ? static_cast<std::uint64_t>(-(a.i + 1)) + 1
                                                    : static_cast<std::uint64_t>(a.i));
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
        std::string s(buf, r.ptr);
        if (up) {
          for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (sp.sharp) s = (up ? "0X" : "0x") + s;
        return pad((neg ? "-" : "") + s, sp, true);
      }
      return badVerb(sp, a, valueText(a));
    }
    case 't':
      if (a.kind == K::Bool) return pad(a.b ? "true" : "false", sp, false);
      return badVerb(sp, a, valueText(a));
    case 'c':
      if (a.kind == K::Int || a.kind == K::Uint) {
        std::string out;
        // A negative int turns into a huge unsigned value here, fails the range check and prints
        // U+FFFD.
        std::uint64_t v = a.kind == K::Int ? static_cast<std::uint64_t>(a.i) : a.u;
        bool valid = v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
        appendUtf8(out, valid ? static_cast<char32_t>(v) : char32_t{0xFFFD});
        return pad(out, sp, false);
      }
      return badVerb(sp, a, valueText(a));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == K::Float || a.kind == K::Int || a.kind == K::Uint) {
        double v = a.kind == K::Float ? a.f : a.kind == K::Int ? static_cast<double>(a.i) : static_cast<double>(a.u);
        // Only Float arguments are rendered; an integer under a float verb gives a marker such as
        // "%!f(int=3)".
        if (a.kind != K::Float) return badVerb(sp, a, valueText(a));
        std::string s = shortestFloat(v, sp.verb == 'G' ? 'g' : sp.verb, sp.prec);
        if (sp.plus && v >= 0) s = "+" + s;
        return pad(s, sp, true);
      }
      return badVerb(sp, a, valueText(a));
    default:
      return badVerb(sp, a, valueText(a));
  }
}

// The plain %v text with no padding; it is used inside markers, the EXTRA list and the sprint
// functions.
std::string valueText(const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (a.kind) {
    case K::Str:
    case K::Err:
    case K::Other:
    case K::Nil:
      return a.s;
    case K::Int:
      return std::to_string(a.i);
    case K::Uint:
      return std::to_string(a.u);
    case K::Float:
      return shortestFloat(a.f, 'g', -1);
    case K::Bool:
      return a.b ? "true" : "false";
  }
  return {};
}

// wrapped is non-null only for errorfArgs; that is what turns %w into a recorded cause and turns a
// nil under %w into the "%!w(<nil>)" marker.
std::string formatImpl(std::string_view f, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' at the end of the format gives "%!(NOVERB)" and stops the scan.
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    ++i;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else break;
    }
    // A width or precision from the arguments; absent (false) unless an
    // integer of at most a million, as in Go.
    auto numberArg = [&](int& dst) {
      // The argument is consumed even when it is rejected, so the following verb takes the next
      // argument.
      if (argi >= args.size()) return false;
      const FmtArg& a = args[argi++];
      if (a.kind == FmtArg::Kind::Int && a.i >= -kMaxFmtNumber && a.i <= kMaxFmtNumber) {
        dst = static_cast<int>(a.i);
        return true;
      }
      if (a.kind == FmtArg::Kind::Uint && a.u <= static_cast<std::uint64_t>(kMaxFmtNumber)) {
        dst = static_cast<int>(a.u);
        return true;
      }
      return false;
    };
    // Digits of a width or precision, -1 when there are none. A number past a
    // million makes the verb malformed: the rest of the format is consumed.
    auto digits = [&](int& dst) {
      dst = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // The bound is checked before each further digit, so dst stays below about ten million and
        // cannot overflow int; jumping i to the end makes the caller emit "%!(NOVERB)".
        if (dst > kMaxFmtNumber) {
          i = f.size();
          dst = -1;
          return;
        }
        dst = (dst < 0 ? 0 : dst * 10) + (f[i] - '0');
        ++i;
      }
    };
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (!numberArg(sp.width)) {
        sp.width = -1;
        out += "%!(BADWIDTH)";
      } else if (sp.width < 0) {
        sp.width = -sp.width;
        sp.minus = true;
        sp.zero = false;
      }
    } else {
      digits(sp.width);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (!numberArg(sp.prec) || sp.prec < 0) {
          sp.prec = -1;
          out += "%!(BADPREC)";
        }
      } else {
        digits(sp.prec);
        // A '.' with no digits means precision 0, as in "%.f".
        if (sp.prec < 0) sp.prec = 0;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i];
    // "%%" writes a percent sign and consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // With no argument left the verb becomes e.g. "%!d(MISSING)", and scanning goes on.
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'w') {
      if (a.kind == FmtArg::Kind::Err) {
        // Only an Err argument is recorded as a cause; any other kind under %w gets a bad-verb
        // marker instead.
        if (wrapped) wrapped->push_back(*a.err);
        out += formatOne(sp, a);
      } else if (wrapped && a.kind == FmtArg::Kind::Nil) {
        out += "%!w(<nil>)";
      } else {
        out += badVerb(sp, a, valueText(a));
      }
      continue;
    }
    out += formatOne(sp, a);
  }
  // Arguments never used by a verb are listed as type=value pairs, e.g. "%!(EXTRA int=3,
  // string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += '=';
      out += valueText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return quoteWith(s, '"'); }

// True only for valid UTF-8 with no backquote, no U+FEFF and no control characters other than tab.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r != '\t' && (r < ' ' || r == 0x7F)) return false;
    i += len;
  }
  return true;
}

std::string formatArgs(std::string_view format, std::span<const FmtArg> args) {
  return formatImpl(format, args, nullptr);
}

// Each error passed to %w becomes a cause of the result, so is() finds it through the returned
// Error.
Error errorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string msg = formatImpl(format, args, &wrapped);
  return Error(std::move(msg), std::move(wrapped));
}

std::string sprintArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    bool isText = args[k].kind == FmtArg::Kind::Str;
    // A space goes between two adjacent operands only when neither is a string, as Go's Print
    // does: ("a", 1, 2, "b") gives "a1 2b".
    if (k > 0 && !isText && args[k - 1].kind != FmtArg::Kind::Str) out += ' ';
    out += valueText(args[k]);
  }
  return out;
}

// Every pair of operands is separated by a space; no newline is appended.
std::string sprintlnArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    out += valueText(args[k]);
  }
  return out;
}

}  // namespace velmora
