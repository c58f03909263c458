#pragma once
// A local service of the test's own: `velmora --server` with the loopback
// deployment settings (plus the test's changes), its folders under the
// test's directory, and a client holding the token the service writes there.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "integration/proc.h"

namespace velmora::testing {

class ServiceProcess {
public:
  using Edit = std::function<void(nlohmann::json&)>;

  // Writes DIR/deploy.json (DIR exists); start() starts the service there.
  explicit ServiceProcess(const std::string& dir, const Edit& edit = {}) : dir_(dir), port_(freePort()) {
    for (const char* d : {"/cfg", "/home", "/tmp"}) std::filesystem::create_directories(dir_ + d);
    auto cfg =
        nlohmann::json::parse(slurp(std::string(VELMORA_SOURCE_DIR) + "/scripts/loopback.deploy.json"));
    cfg["ServicePort"] = port_;
    cfg["ServiceTokenFolder"] = dir_ + "/admin";  // started without a client: its own token there
    if (edit) edit(cfg);
    std::ofstream(dir_ + "/deploy.json") << cfg.dump();
    client_ = *grpcclient::ServiceClient::create(
        sformat("127.0.0.1:%d", port_), grpcclient::localServiceTokenFiles(dir_ + "/cfg", dir_ + "/admin"));
  }

  // Starts the service (again, after kill()); true once it answers its
  // health check.
  bool start() {
    const std::map<std::string, std::string> env = {{"VELMORA_DEPLOY", dir_ + "/deploy.json"},
                                                    {"XDG_CONFIG_HOME", dir_ + "/cfg"},
                                                    {"HOME", dir_ + "/home"},
                                                    {"TMPDIR", dir_ + "/tmp"},
                                                    {"VELMORA_LOG_LEVEL", "debug"}};
    // setpriv: the service dies with the test, however the test ends.
    proc_ = std::make_unique<Proc>(
        "/usr/bin/setpriv", std::vector<std::string>{"--pdeathsig", "KILL", "--", VELMORA_BIN, "--server"},
        env, dir_);
    return eventually([&] {
      auto h = client_->HealthCheck(withTimeout(Context::background(), std::chrono::seconds(2)).first);
      return h && *h == "ok";
    });
  }

  // Ends the service as a crash would: no clean-up of its own.
  void kill() {
    proc_->signal(SIGKILL);
    proc_->wait();
  }

  // Stopped as a user's system stops it, so it cleans up after itself.
  ~ServiceProcess() {
    if (proc_ && proc_->running()) {
      proc_->signal(SIGTERM);
      proc_->wait();
    }
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // What the service has logged so far.
  std::string err() const { return proc_ ? proc_->err() : std::string(); }
  const std::shared_ptr<grpcclient::ServiceClient>& client() const { return client_; }

private:
  std::string dir_;
  int port_;
  std::unique_ptr<Proc> proc_;
  std::shared_ptr<grpcclient::ServiceClient> client_;
};

}  // namespace velmora::testing
