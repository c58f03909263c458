// Settings file subcommands for support: seal a JSON document into a settings
// file and read one back, with the deployment's passphrase.
#include <istream>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dev/dev_command.h"
#include "settings/settings_file.h"

namespace velmora::dev {
namespace {

Registrar encryptCmd({"settings-encrypt", "FILE",
                      "encrypts the JSON document on stdin into the settings file FILE",
                      [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                        if (args.size() != 1) return fail("usage: velmora-dev settings-encrypt FILE");
                        std::stringstream ss;
                        ss << io.in.rdbuf();
                        std::string text = ss.str();
                        // Refuse what the client could not load, rather than write it.
                        if (auto d = settings::decodeSettingsDocument(text); !d) return fail(d.error());
                        return settings::encryptToFile(args[0], text, io.deploy.SettingsPassphrase);
                      }});

Registrar decryptCmd({"settings-decrypt", "FILE", "prints the JSON document held in the settings file FILE",
                      [](const std::vector<std::string>& args, Io& io) -> Result<void> {
                        if (args.size() != 1) return fail("usage: velmora-dev settings-decrypt FILE");
                        auto text = settings::decryptFromFile(args[0], io.deploy.SettingsPassphrase);
                        if (!text) return fail(errorf("%s: %w", args[0], text.error()));
                        io.out << *text << "\n";
                        return {};
                      }});

}  // namespace
}  // namespace velmora::dev
