// Local service subcommands: call HealthCheck the way the client does.
#include <chrono>
#include <ostream>
#include <thread>

#include "base/format.h"
#include "deploy/deploy_config.h"
#include "dev/dev_command.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "platform/platform.h"
#include "platform/service_files.h"

namespace velmora::dev {
namespace {

// Registers the service-health command while static objects are built; the lambda reads PORT,
// COUNT and HOST, builds one client and reuses it for every HealthCheck call.
Registrar healthCmd(
    {"service-health", "PORT [COUNT [HOST]]",
     "calls HealthCheck on 127.0.0.1:PORT (or HOST:PORT) COUNT times, 100 ms apart, the way the client "
     "does: with the user's service token or, for a service started otherwise, the one it keeps for "
     "administrators; prints each answer with the milliseconds since start",
     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
       // Only one to three arguments are accepted; any other count gets the usage text.
       if (args.empty() || args.size() > 3)
         return fail("usage: velmora-dev service-health PORT [COUNT [HOST]]");
       // std::stoi reads a leading decimal number, so "8080x" gives port 8080.
       int port = std::stoi(args[0]);
       // COUNT defaults to 1; with zero or a negative COUNT the loop below runs no times and
       // nothing is printed.
       int count = args.size() > 1 ? std::stoi(args[1]) : 1;
       std::string host = args.size() > 2 ? args[2] : grpcclient::kServiceAddress;
       // The token files are looked up under the user's configuration directory, so the command
       // stops here when that directory is not available.
       auto dir = platform::makeNativePlatform().system->userConfigDir();
       if (!dir) return fail(dir.error());
       // The deployment can name the token folder; when it leaves it empty, the platform's
       // administrators' folder is used.
       std::string folder = io.deploy.ServiceTokenFolder;
       if (folder.empty()) folder = platform::adminTokenFolder();
       auto c = grpcclient::ServiceClient::create(sformat("%s:%d", host, port),
                                                  grpcclient::localServiceTokenFiles(*dir, folder));
       if (!c) return fail(c.error());
       // t0 is taken once before the first call, so each printed time counts from the start of the
       // run; steady_clock is not moved by changes to the wall clock.
       auto t0 = std::chrono::steady_clock::now();
       for (int i = 0; i < count; ++i) {
         // The pause comes before every call but the first, so with COUNT 3 the calls start at
         // about 0, 100 and 200 ms, plus the time the earlier calls took.
         if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         auto h = (*c)->HealthCheck(Context::background());
         auto ms =
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                 .count();
         // A failed call prints its error message in the same line format and does not end the
         // loop or fail the command.
         io.out << ms << " " << (h ? *h : h.error().message()) << "\n";
       }
       return {};
     }});

Registrar tokenCmd(
    {"service-get-token", "PORT FOLDER",
     "calls GetToken on 127.0.0.1:PORT for the old preferences in FOLDER, as the client does at its first "
     "start (with the same service tokens as service-health); prints the token",
     [](const std::vector<std::string>& args, Io& io) -> Result<void> {
       if (args.size() != 2) return fail("usage: velmora-dev service-get-token PORT FOLDER");
       auto dir = platform::makeNativePlatform().system->userConfigDir();
       if (!dir) return fail(dir.error());
       std::string folder = io.deploy.ServiceTokenFolder;
       if (folder.empty()) folder = platform::adminTokenFolder();
       // Here the host is fixed, and PORT is put into the address as text without being parsed.
       auto c = grpcclient::ServiceClient::create(sformat("%s:%s", grpcclient::kServiceAddress, args[0]),
                                                  grpcclient::localServiceTokenFiles(*dir, folder));
       if (!c) return fail(c.error());
       velmoraserver::GetTokenRequest req;
       req.set_preferencespath(args[1]);
       // GetToken gets a 10-second deadline from the scoped context, while HealthCheck above uses
       // a plain background context.
       ScopedContext ctx(Context::background(), std::chrono::seconds(10));
       auto token = (*c)->GetToken(ctx.ctx(), req);
       // Unlike HealthCheck, a failed GetToken fails the whole command.
       if (!token) return fail(token.error());
       io.out << *token << "\n";
       return {};
     }});

}  // namespace
}  // namespace velmora::dev
