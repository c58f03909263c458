/*
 * Derives a locale tag and its base language from the environment variables first, then a
 * per-platform operating-system source, then the fallback "en". Every raw value passes through
 * normalize(). That step strips the character set and modifier, rejects anything but a
 * two-or-three-letter language with an optional subtag, and fixes case. The platform name is read
 * through the same lookup as the locale variables, and OS queries go through LocaleSource, so
 * Detect can run against a fake environment and source.
 */
#include "locale/locale.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace velmora::locale {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s, std::string_view chars = kSpace) {
  auto b = s.find_first_not_of(chars);
  // All-space input gives an empty view instead of a substr with the start past the end.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool isAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool isAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// ^[A-Za-z]{2,3}([_-][A-Za-z0-9]{2,})?$
bool acceptable(std::string_view s) {
  // Example: "sr-Latn" has two letters, then '-', then four alphanumerics, so it passes; "en-U"
  // fails on its one-character subtag and "english" on its seven letters.
  size_t i = 0;
  while (i < s.size() && isAlpha(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != '-' && s[i] != '_') return false;
  auto rest = s.substr(i + 1);
  if (rest.size() < 2) return false;
  for (char c : rest) {
    if (!isAlnum(c)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using <= makes a trailing newline yield a final empty line, and empty text yield one empty
  // line.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

EnvLookup processEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string normalize(std::string_view raw) {
  auto s = trim(raw);
  // Cuts at the first '.' and then at the first '@': "ru_RU.UTF-8" becomes "ru_RU" and
  // "sr_RS@latin" becomes "sr_RS".
  s = s.substr(0, s.find('.'));  // character set
  s = s.substr(0, s.find('@'));  // modifier
  std::string t(s);
  for (auto& c : t) {
    if (c == '_') c = '-';
  }
  // Quotes left at either end are stripped after the cuts: "\"de_DE.UTF-8\"" is cut to "\"de-DE"
  // and then becomes "de-DE".
  auto cleaned = trim(t, "\"'");
  if (!acceptable(cleaned)) return {};
  auto dash = cleaned.find('-');
  std::string out = lower(cleaned.substr(0, dash));
  if (dash != std::string_view::npos) {
    auto sub = cleaned.substr(dash + 1);
    out += "-";
    // A two-character subtag is treated as a region and upper-cased, while longer ones keep their
    // case: "pt-br" gives "pt-BR" and "sr-Latn" stays as it is.
    out += sub.size() == 2 ? upper(sub) : std::string(sub);
  }
  return out;
}

std::string baseOf(std::string_view tag) {
  auto i = tag.find_first_of("-_");
  // With no separator, or one at the very start, the whole tag is lower-cased.
  if (i == std::string_view::npos || i == 0) return lower(tag);
  return lower(tag.substr(0, i));
}

std::string fromEnv(const EnvLookup& env) {
  // The order sets precedence: LC_ALL, LC_MESSAGES, LANGUAGE, LANG. An unset, empty or
  // unacceptable value moves on to the next, so "LANG=C" normalizes to empty and is passed over.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    // LANGUAGE may list several languages; the first is preferred.
    std::string_view first(*v);
    first = first.substr(0, first.find(':'));
    if (auto tag = normalize(first); !tag.empty()) return tag;
  }
  return {};
}

std::string fromWindowsAPI(platform::LocaleSource& os) {
  auto name = os.userDefaultLocaleName();
  if (!name) return {};
  return normalize(*name);
}

std::string fromMacDefaults(platform::LocaleSource& os) {
  // A tag from AppleLocale wins. Otherwise the first acceptable entry between the parentheses of
  // AppleLanguages is used, taken line by line with an optional trailing comma removed.
  if (auto out = os.commandOutput("defaults", {"read", "-g", "AppleLocale"})) {
    if (auto tag = normalize(trim(*out)); !tag.empty()) return tag;
  }
  auto out = os.commandOutput("defaults", {"read", "-g", "AppleLanguages"});
  if (!out) return {};
  std::string_view text(*out);
  auto open = text.find('(');
  if (open == std::string_view::npos) return {};
  auto close = text.find(')', open + 1);
  if (close == std::string_view::npos) return {};
  for (auto line : lines(text.substr(open + 1, close - open - 1))) {
    line = trim(line);
    if (!line.empty() && line.back() == ',') line.remove_suffix(1);
    if (auto tag = normalize(line); !tag.empty()) return tag;
  }
  return {};
}

std::string fromLinuxLocaleConf(platform::LocaleSource& os) {
  auto text = os.readFile("/etc/locale.conf");
  if (!text) return {};
  for (auto line : lines(*text)) {
    line = trim(line);
    if (!line.starts_with("LANG=")) continue;
    // Takes the value after "LANG=", with quotes removed, from the first LANG line that
    // normalizes; other keys in the file are ignored.
    if (auto tag = normalize(trim(line.substr(5), "\"'")); !tag.empty()) return tag;
  }
  return {};
}

Detected Detect(const EnvLookup& env, platform::LocaleSource& os) {
  std::string tag = fromEnv(env);
  // An unset platform reads as empty, which leaves only the environment and the "en" fallback.
  std::string goos = env(kPlatformEnv).value_or("");
  if (tag.empty()) {
    if (goos == "windows")
      tag = fromWindowsAPI(os);
    else if (goos == "darwin")
      tag = fromMacDefaults(os);
  }
  // Linux is consulted only when the environment yields nothing: with no variables set and
  // LANG=de_DE.UTF-8 in the file, the result is {"de-DE", "de"}.
  if (tag.empty() && goos == "linux") tag = fromLinuxLocaleConf(os);
  if (tag.empty()) tag = "en";
  return {tag, baseOf(tag)};
}

Detected Detect() {
  auto os = platform::makeNativeLocaleSource();
  return Detect(processEnv(), *os);
}

}  // namespace velmora::locale
