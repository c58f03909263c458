/*
 * Parses boolean flags from a command line, checks whether a flag name appears anywhere in it, and
 * builds the usage text. parseFlags walks the arguments left to right, filling values (every spec
 * starts false) and stopping at the first non-flag argument, at "--" or at the first error.
 * namesFlag scans every argument without those stops, so a caller can spot a flag that parsing
 * never reached.
 */
#include "app/flags.h"

#include <algorithm>

namespace velmora::app {

FlagParse parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  FlagParse r;
  for (const auto& s : specs) r.values[s.name] = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing; it and everything after it go
    // to rest.
    if (a.size() < 2 || a[0] != '-') {
      r.rest.assign(args.begin() + static_cast<long>(i), args.end());
      return r;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--"
      r.rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return r;
    }
    std::string name = a.substr(dashes);
    // "---x", "-=x" and "--=x" are rejected rather than read as a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = FlagParse::Outcome::Error;
      r.error = "bad flag syntax: " + a;
      return r;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // "-h" and "-help" ask for usage only when no spec defines them; a spec named help is parsed
    // as an ordinary flag.
    if (!r.values.count(name)) {
      if (name == "help" || name == "h") {
        r.outcome = FlagParse::Outcome::Help;
        return r;
      }
      r.outcome = FlagParse::Outcome::Error;
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    bool v = true;
    if (hasValue) {
      // These are the only accepted spellings, so "-x=yes" is an error, while "-x" alone sets
      // true.
      static const std::map<std::string, bool> truth = {
          {"1", true},  {"t", true},  {"T", true},  {"true", true},  {"TRUE", true},  {"True", true},
          {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
      auto it = truth.find(value);
      if (it == truth.end()) {
        r.outcome = FlagParse::Outcome::Error;
        r.error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return r;
      }
      v = it->second;
    }
    // A repeated flag keeps its last value, so "-x -x=false" gives false.
    r.values[name] = v;
  }
  return r;
}

bool namesFlag(const std::vector<std::string>& args, const std::string& name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    for (const char* dashes : {"-", "--"}) {
      const std::string flag = dashes + name;
      if (a == flag || a.starts_with(flag + "=")) return true;
    }
    return false;
  });
}

std::string usageText(const std::string& program, const std::vector<FlagSpec>& specs) {
  auto sorted = specs;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = "Usage of " + program + ":\n";
  for (const auto& s : sorted) {
    out += "  -" + s.name + "\n    \t" + s.usage + "\n";
  }
  return out;
}

}  // namespace velmora::app
