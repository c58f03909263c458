#pragma once
// Subcommands of velmora-dev register themselves from their own file, so a
// module adds its commands without touching the others.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "deploy/deploy_config.h"

namespace velmora::dev {

struct Io {
  std::istream& in;
  std::ostream& out;
  // The deployment settings the tool loaded once at start.
  const deploy::DeploymentConfig& deploy;
};

struct Command {
  std::string name;
  std::string usage;  // arguments, e.g. "NAME TYPE"
  std::string help;   // one line
  std::function<Result<void>(const std::vector<std::string>& args, Io& io)> run;
};

std::vector<Command>& registry();

struct Registrar {
  explicit Registrar(Command c) { registry().push_back(std::move(c)); }
};

// A usage error in the shape every command reports it.
Error usageError(const Command& c);

}  // namespace velmora::dev
