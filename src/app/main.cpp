#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/version.h"
#include "base/log.h"

using namespace velmora;

int main(int argc, char** argv) {
  const std::vector<app::FlagSpec> specs = {
      {"server", "run server"}, {"restart", "restart running server"}, {"version", "print version"}};
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "velmora";
  auto flags = app::parseFlags(specs, args);
  if (flags.outcome == app::FlagParse::Outcome::Help) {
    std::cerr << app::usageText(program, specs);
    return 0;
  }
  if (flags.outcome == app::FlagParse::Outcome::Error) {
    std::cerr << flags.error << "\n" << app::usageText(program, specs);
    return 2;
  }
  logging::setLevel(logging::Level::Panic);

  if (flags.values["version"]) {
    std::printf("Velmora version: %s\n", app::kVersion);
    return 0;
  }
  std::cerr << "velmora: this build has no run mode for these arguments yet\n";
  return 1;
}
