#pragma once
// A small boolean-flag parser with the command line's conventions: "-name"
// or "--name", "-name=true|false", "--" ends the flags, the first non-flag
// argument ends parsing, "-h"/"-help" asks for the usage text.
#include <map>
#include <string>
#include <vector>

namespace velmora::app {

struct FlagSpec {
  std::string name;
  std::string usage;
};

struct FlagParse {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  std::map<std::string, bool> values;
  std::vector<std::string> rest;
  std::string error;  // the parser's error line, without newline
};

FlagParse parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);
// Whether any of `args` spells the flag `name` ("-name", "--name", either
// with "=value"), also where parsing has already stopped: after the first
// non-flag argument or "--".
bool namesFlag(const std::vector<std::string>& args, const std::string& name);
// "Usage of <program>:" followed by one entry per flag, sorted by name.
std::string usageText(const std::string& program, const std::vector<FlagSpec>& specs);

}  // namespace velmora::app
