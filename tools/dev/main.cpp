// velmora-dev: pure operations of the product as subcommands for scripts,
// debugging and support. Output is plain text; a failure prints the error
// text alone on standard error and exits 1.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "base/format.h"
#include "deploy/deploy_config.h"
#include "dev/dev_command.h"

namespace velmora::dev {

// The function-local static is built on the first call, so Registrar objects in other files can
// add commands during their own static initialization, whatever order those files are initialized
// in.
std::vector<Command>& registry() {
  static std::vector<Command> r;
  return r;
}

Error usageError(const Command& c) { return errorf("usage: velmora-dev %s %s", c.name, c.usage); }

}  // namespace velmora::dev

using namespace velmora;

static void printHelp(std::ostream& os) {
  // The registry is copied, so sorting by name for the help text leaves the order used for
  // dispatch unchanged.
  auto cmds = dev::registry();
  std::sort(cmds.begin(), cmds.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  os << "usage: velmora-dev COMMAND [ARGS]\n\ncommands:\n";
  for (const auto& c : cmds) {
    // A command with no usage text is shown by its name alone.
    std::string head = c.name + (c.usage.empty() ? "" : " " + c.usage);
    os << "  " << head << "\n      " << c.help << "\n";
  }
  os << "\nVELMORA_DEPLOY names a deployment settings file, as for velmora.\n";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printHelp(std::cout);
    // Running with no arguments prints the help and exits 2; an explicit help request exits 0.
    return args.empty() ? 2 : 0;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Deployment settings are loaded from the executable's folder, or from an empty path when
  // /proc/self/exe cannot be read; if loading fails, every command stops here, even one that uses
  // no setting.
  auto cfg = deploy::load(ec ? std::string() : exe.parent_path().string());
  if (!cfg) {
    std::cerr << cfg.error().message() << "\n";
    return 1;
  }
  // The search is linear, and the first command registered under the name is the one run.
  for (const auto& c : dev::registry()) {
    if (c.name != args[0]) continue;
    dev::Io io{std::cin, std::cout, *cfg};
    auto r = c.run(std::vector<std::string>(args.begin() + 1, args.end()), io);
    // Standard output is flushed before any error is written, so a command's partial output comes
    // before its error message.
    std::cout.flush();
    if (!r) {
      std::cerr << r.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << sformat("unknown command %q (velmora-dev --help lists them)", args[0]) << "\n";
  return 1;
}
