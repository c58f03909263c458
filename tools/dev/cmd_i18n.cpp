// Locale and message subcommands: what the client would detect, how a raw
// locale text normalizes, which domain names the entries accept, and the
// text of a message id.
#include <filesystem>
#include <ostream>

#include "deploy/deploy_config.h"
#include "dev/dev_command.h"
#include "gui/domain_name.h"
#include "i18nutil/i18n.h"
#include "locale/locale.h"

namespace velmora::dev {
namespace {

// Picks the resource folder for the t command: the deployment's ResourcesDir when it is set,
// otherwise "Resources" next to the running executable.
std::string defaultResourceDir(const deploy::DeploymentConfig& cfg) {
  if (const auto& dir = cfg.ResourcesDir; !dir.empty()) return dir;
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running binary; the error_code overload reports failure
  // in ec instead of throwing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // For /opt/velmora/bin/velmora-dev this gives /opt/velmora/bin/Resources; if the link cannot be
  // read, the relative "Resources" resolves against the current directory.
  return ec ? std::string("Resources") : (exe.parent_path() / "Resources").string();
}

Registrar localeCmd({"locale", "", "prints the detected locale tag and its base language, tab-separated",
                     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                       if (!args.empty()) return fail("usage: velmora-dev locale");
                       // Detect gives both the full tag and its base language; the t command uses
                       // the base as its default language.
                       auto d = locale::Detect();
                       io.out << d.tag << "\t" << d.base << "\n";
                       return {};
                     }});

Registrar normalizeCmd({"locale-normalize", "RAW",
                        "prints RAW as a locale tag (an empty line when it is not acceptable)",
                        [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                          if (args.size() != 1) return fail("usage: velmora-dev locale-normalize RAW");
                          // When RAW is not acceptable, normalize's result is printed as an empty
                          // line, so one input always gives one output line.
                          io.out << locale::normalize(args[0]) << "\n";
                          return {};
                        }});

Registrar validDomainCmd({"valid-domain", "NAME...", "prints \"valid\" or \"invalid\" for each domain name",
                          [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                            // At least one name is required; each name gives one line in argument
                            // order, so output lines match the inputs one to one.
                            if (args.empty()) return fail("usage: velmora-dev valid-domain NAME...");
                            for (const auto& name : args) {
                              io.out << (gui::isValidDomain(name) ? "valid" : "invalid") << "\n";
                            }
                            return {};
                          }});

Registrar tCmd({"t", "[--lang L] [--resources DIR] ID [Name=Value]...",
                "prints the text of message ID in language L (default: the detected one)",
                [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                  const char* usage = "usage: velmora-dev t [--lang L] [--resources DIR] ID [Name=Value]...";
                  // resources starts at the default folder, so --resources only replaces it when
                  // given.
                  std::string lang, resources = defaultResourceDir(io.deploy), id;
                  i18nutil::NamedValues values;
                  for (size_t i = 0; i < args.size(); ++i) {
                    const auto& a = args[i];
                    // Options are recognized only before ID; after ID, "--lang" is read as a
                    // Name=Value pair and fails because it has no '='.
                    if ((a == "--lang" || a == "--resources") && id.empty()) {
                      // An option given as the last argument has no value, which is a usage error.
                      if (i + 1 == args.size()) return fail(usage);
                      (a == "--lang" ? lang : resources) = args[++i];
                    } else if (id.empty()) {
                      // The first argument that is not an option becomes the message ID, and every
                      // later one must be a Name=Value pair.
                      id = a;
                    } else {
                      auto eq = a.find('=');
                      // A pair needs '=' after at least one character: "=x" and "count" are
                      // rejected, while "count=" gives an empty value.
                      if (eq == std::string::npos || eq == 0) return fail(usage);
                      // The split is at the first '=', so "a=b=c" gives name "a" and value "b=c";
                      // a repeated name keeps its last value, e.g. "n=1 n=2" gives n=2.
                      values.insert_or_assign(a.substr(0, eq), a.substr(eq + 1));
                    }
                  }
                  if (id.empty()) return fail(usage);
                  // Without --lang the base of the detected locale is used, the same value the
                  // locale command prints second.
                  if (lang.empty()) lang = locale::Detect().base;
                  auto l = i18nutil::LoadLocalizer(resources, lang);
                  if (!l) return fail(l.error());
                  // T reads the localizer set for the whole process, so it must be set before the
                  // call below.
                  i18nutil::SetLocalizer(*l);
                  io.out << i18nutil::T(id, values) << "\n";
                  return {};
                }});

}  // namespace
}  // namespace velmora::dev
