// The velmora executable in its run modes, and the service as a real process
// on loopback: token, restart by replacement, signals, single instance.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "grpcserver/harness.h"
#include "grpcserver/server.h"
#include "integration/proc.h"
#include "platform/platform.h"
#include "preferences/preference_store.h"

namespace velmora::testing {
namespace {

namespace vs = velmoraserver;
using namespace std::chrono_literals;

// An idle client channel notices the service's graceful stop only when
// gRPC's backup poller runs, every 5 s by default; the product's client is
// never idle (it polls every 100 ms), these tests often are.
const bool kFastBackupPoll = [] {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "50", 1);
  return true;
}();

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class VelmoraProcess : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = tempDir("velmora-it");
    for (const char* d : {"/cfg", "/home", "/tmp"}) std::filesystem::create_directories(dir_ + d);
    port_ = freePort();
    // Loopback-only deployment settings, on a port and a token folder of this
    // test's own.
    auto cfg =
        nlohmann::json::parse(slurp(std::string(VELMORA_SOURCE_DIR) + "/scripts/loopback.deploy.json"));
    cfg["ServicePort"] = port_;
    cfg["ServiceTokenFolder"] = adminFolder();
    std::ofstream(dir_ + "/deploy.json") << cfg.dump();
    env_ = {{"VELMORA_DEPLOY", dir_ + "/deploy.json"},
            {"XDG_CONFIG_HOME", dir_ + "/cfg"},
            {"HOME", dir_ + "/home"},
            {"TMPDIR", dir_ + "/tmp"},
            {"VELMORA_LOG_LEVEL", "debug"}};
  }
  void TearDown() override {
    procs_.clear();
    std::filesystem::remove_all(dir_);
  }

  Proc& run(const std::vector<std::string>& args, const std::string& exe = VELMORA_BIN,
            bool pipeStdin = false) {
    procs_.push_back(std::make_unique<Proc>(exe, args, env_, dir_, pipeStdin));
    return *procs_.back();
  }
  std::string adminFolder() const { return dir_ + "/admin"; }
  std::string adminTokenPath() const { return adminFolder() + "/service-token"; }
  // The client's token, made as the client makes it.
  std::string clientToken(const std::string& configDir = "") {
    return grpcclient::ensureClientToken(configDir.empty() ? dir_ + "/cfg" : configDir).value_or("");
  }
  std::shared_ptr<grpcclient::ServiceClient> client(const std::string& configDir = "") {
    return *grpcclient::connectLocalService(
        port_,
        grpcclient::localServiceTokenFiles(configDir.empty() ? dir_ + "/cfg" : configDir, adminFolder()));
  }
  static Context limit(std::chrono::seconds s = 10s) { return withTimeout(Context::background(), s).first; }
  bool healthy(grpcclient::ServiceClient& c) {
    auto h = c.HealthCheck(limit());
    return h && *h == "ok";
  }
  // Started as the client starts it: its token handed over on standard input.
  Proc& startService(const std::vector<std::string>& args = {"--server"}) {
    Proc& p = run(args, VELMORA_BIN, true);
    p.writeStdin(clientToken() + "\n");
    p.closeStdin();
    auto c = client();
    EXPECT_TRUE(eventually([&] { return healthy(*c); })) << p.err();
    return p;
  }
  // Everything in a folder, as sorted relative paths.
  static std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

TEST_F(VelmoraProcess, FlagTable) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string errHas;
  };
  const Case cases[] = {
      {{"--version"}, 0, "Velmora version: 2.8.2\n", ""},
      {{"-version", "-server"}, 0, "Velmora version: 2.8.2\n", ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-server", "--nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"-restart"}, 0, "", ""},  // no service: the failed call is only logged
      // Whatever names the server flag is the service exactly, or nothing:
      // never the client with the service's rights, never a service with
      // words it does not know.
      {{"positional", "--server"}, 2, "", "the service takes no other arguments"},
      {{"two words", "-server=true"}, 2, "", "the service takes no other arguments"},
      {{"--", "--server"}, 2, "", "the service takes no other arguments"},
      {{"--server", "positional"}, 2, "", "the service takes no other arguments"},
  };
  for (const auto& c : cases) {
    Proc& p = run(c.args);
    auto st = p.wait();
    ASSERT_TRUE(st) << c.args[0];
    EXPECT_EQ(*st, c.exit) << c.args[0];
    EXPECT_EQ(p.out(), c.out) << c.args[0];
    EXPECT_NE(p.err().find(c.errHas), std::string::npos) << p.err();
  }
  // The version flag won over the server flag: nothing was started.
  EXPECT_FALSE(std::filesystem::exists(adminFolder()));
  EXPECT_FALSE(healthy(*client()));
}

TEST_F(VelmoraProcess, ServerAndRestartFlagsServeWithTheTokenOnly) {
  Proc& svc = startService({"--server", "--restart"});
  // The service wrote nothing: not into the user's folder, which holds the
  // client's own token only, and no token of its own.
  EXPECT_EQ(filesIn(dir_ + "/cfg"), (std::vector<std::string>{"velmora", "velmora/service-token"}));
  EXPECT_FALSE(std::filesystem::exists(adminFolder()));

  // The token itself opens nothing.
  auto stub = vs::AWG::NewStub(
      grpc::CreateChannel(sformat("127.0.0.1:%d", port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  c.AddMetadata(grpcclient::kAuthorizationKey, "Bearer " + clientToken());
  vs::EchoResponse e;
  EXPECT_EQ(stub->HealthCheck(&c, vs::Empty(), &e).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // A second service on the same port cannot listen.
  Proc& second = run({"--server"});
  EXPECT_EQ(second.wait(), std::optional<int>(1));
  EXPECT_NE(second.err().find("failed to listen"), std::string::npos) << second.err();
  EXPECT_FALSE(std::filesystem::exists(adminFolder()));

  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), std::optional<int>(0));
  EXPECT_NE(svc.err().find("Shutting down due to signal"), std::string::npos);
}

// The client makes the token in its own configuration folder, wherever its
// environment puts that, and hands it over; the service needs no folder of
// the user's to agree, so it agrees in pkexec's bare environment too.
TEST_F(VelmoraProcess, ClientAndServiceAgreeOnTheTokenWhateverTheEnvironment) {
  std::filesystem::create_directories(dir_ + "/roothome");
  const std::map<std::string, std::string> pkexecEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                        {"HOME", dir_ + "/roothome"},
                                                        {"USER", "root"},
                                                        {"LOGNAME", "root"},
                                                        {"SHELL", "/bin/sh"},
                                                        {"PKEXEC_UID", "65534"},
                                                        {"VELMORA_DEPLOY", dir_ + "/deploy.json"}};
  struct Case {
    const char* name;
    bool xdg;     // the client's XDG_CONFIG_HOME is set
    bool pkexec;  // the service runs in pkexec's environment
    std::string configDir;
  } cases[] = {
      {"XDG_CONFIG_HOME set", true, false, dir_ + "/cfg"},
      {"XDG_CONFIG_HOME unset", false, false, dir_ + "/home/.config"},
      {"under pkexec, XDG_CONFIG_HOME set", true, true, dir_ + "/cfg"},
      {"under pkexec, XDG_CONFIG_HOME unset", false, true, dir_ + "/home/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's configuration folder, found in the client's environment.
    std::map<std::string, std::string> clientEnv = env_;
    if (!c.xdg) clientEnv.erase("XDG_CONFIG_HOME");
    std::optional<std::string> oldXdg, oldHome;
    if (auto* v = std::getenv("XDG_CONFIG_HOME")) oldXdg = v;
    if (auto* v = std::getenv("HOME")) oldHome = v;
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    auto configDir = platform::makeNativePlatform().system->userConfigDir();
    oldXdg ? ::setenv("XDG_CONFIG_HOME", oldXdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    oldHome ? ::setenv("HOME", oldHome->c_str(), 1) : ::unsetenv("HOME");
    ASSERT_EQ(configDir.value_or(""), c.configDir);
    const std::string token = clientToken(*configDir);
    ASSERT_FALSE(token.empty());
    auto before = filesIn(*configDir);

    procs_.push_back(std::make_unique<Proc>(VELMORA_BIN, std::vector<std::string>{"--server"},
                                            c.pkexec ? pkexecEnv : clientEnv, dir_, true, c.pkexec));
    Proc& svc = *procs_.back();
    svc.writeStdin(token + "\n");
    svc.closeStdin();
    auto cl = client(*configDir);
    EXPECT_TRUE(eventually([&] { return healthy(*cl); })) << svc.err();
    EXPECT_EQ(filesIn(*configDir), before);
    EXPECT_FALSE(std::filesystem::exists(adminFolder()));
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(), std::optional<int>(0));
  }
}

TEST_F(VelmoraProcess, AServiceStartedOtherwiseKeepsItsTokenForAdministratorsOnly) {
  Proc& svc = run({"--server"});  // standard input is /dev/null: no token handed over
  auto c = client();
  EXPECT_TRUE(eventually([&] { return healthy(*c); })) << svc.err();
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(adminTokenPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(adminFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(grpcclient::readServiceToken(adminTokenPath()));
  EXPECT_TRUE(filesIn(dir_ + "/cfg").empty());  // nothing in the user's folder
  // The user's own client token is not the one this service knows.
  auto userOnly = *grpcclient::connectLocalService(port_, {grpcclient::serviceTokenPath(dir_ + "/cfg")});
  clientToken();
  EXPECT_FALSE(healthy(*userOnly));
}

TEST_F(VelmoraProcess, RestartWithoutStreamReplacesTheProcess) {
  Proc& svc = startService({"--server", "-version=false"});
  auto c = client();
  ASSERT_TRUE(healthy(*c));
  // The restart mode, as the user who started the service.
  Proc& restart = run({"--restart"});
  EXPECT_EQ(restart.wait(), std::optional<int>(0));
  EXPECT_EQ(restart.out(), "");
  // Same process, fresh program, and the token handed on: the same client
  // gets through to the new instance.
  EXPECT_TRUE(eventually([&] { return countOf(svc.err(), "Running as server") == 2 && healthy(*c); }))
      << svc.err();
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(countOf(svc.err(), "Restarting self..."), 1u);
  EXPECT_FALSE(std::filesystem::exists(adminFolder()));  // handed the token, it made none
  // The whole argument list came through the replacement.
  std::ifstream cmdline("/proc/" + std::to_string(svc.pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_EQ(args, std::string(VELMORA_BIN) + '\0' + "--server" + '\0' + "-version=false" + '\0');
}

TEST_F(VelmoraProcess, RestartsWhileAStreamIsHeldAreAnsweredAndHappenOnceAfterIt) {
  Proc& svc = startService();
  auto c = client();
  ASSERT_TRUE(healthy(*c));
  auto [streamCtx, cancelStream] = withTimeout(Context::background(), 60s);
  // An empty configuration: the tunnel gives up at once and, as it does for
  // such failures, reports nothing; the stream stays open.
  auto stream = c->ConnectAWGStream(streamCtx, vs::AWGConfiguration());
  ASSERT_TRUE(
      eventually([&] { return svc.err().find("Failed to load configuration") != std::string::npos; }));

  // Two requests at the same time: both reach the service before it takes
  // either (it is stopped meanwhile), so both must be answered.
  svc.signal(SIGSTOP);
  auto r1 = std::async(std::launch::async, [&] { return c->RestartServer(limit(20s)); });
  auto r2 = std::async(std::launch::async, [&] { return c->RestartServer(limit(20s)); });
  std::this_thread::sleep_for(300ms);  // both are written to the stopped service's socket
  svc.signal(SIGCONT);
  auto a1 = r1.get(), a2 = r2.get();
  EXPECT_TRUE(a1) << a1.error().message();
  EXPECT_TRUE(a2) << a2.error().message();
  // Answered, but the replacement waits for the stream's client.
  EXPECT_EQ(countOf(svc.err(), "Restarting self..."), 0u);

  cancelStream();
  EXPECT_FALSE(stream->recv());
  EXPECT_TRUE(eventually([&] { return countOf(svc.err(), "Running as server") == 2 && healthy(*c); }))
      << svc.err();
  EXPECT_EQ(countOf(svc.err(), "Restarting self..."), 1u);
}

TEST_F(VelmoraProcess, SignalWithAnOpenTunnelStreamEndsTheService) {
  Proc& svc = startService();
  auto c = client();
  auto stream = c->ConnectAWGStream(limit(60s), vs::AWGConfiguration());
  ASSERT_TRUE(
      eventually([&] { return svc.err().find("Failed to load configuration") != std::string::npos; }));
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(), std::optional<int>(0)) << svc.err();
  EXPECT_FALSE(stream->recv());
  EXPECT_EQ(stream->status().error_code(), grpc::StatusCode::OK);
}

TEST_F(VelmoraProcess, SecondClientShowsTheFirstAndExits1) {
  const std::string pipe = sformat("\\\\.\\pipe\\velmora_it_%d", ::getpid());
  // The lock lives in the user's private runtime folder; a lock file left
  // there by a crashed client does not block the first start.
  std::filesystem::create_directories(dir_ + "/run");
  std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
  env_["XDG_RUNTIME_DIR"] = dir_ + "/run";
  std::ofstream(dir_ + "/run/Velmora.lock") << "stale";
  Proc& first = run({"single-instance", pipe}, VELMORA_DEV_BIN, true);
  ASSERT_TRUE(eventually([&] { return first.out() == "ready\n"; })) << first.err();

  Proc& second = run({"single-instance", pipe}, VELMORA_DEV_BIN, true);
  EXPECT_EQ(second.wait(), std::optional<int>(1));
  EXPECT_TRUE(eventually([&] { return first.out() == "ready\nshow\n"; })) << first.out();

  first.closeStdin();
  EXPECT_EQ(first.wait(), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/Velmora.lock"));
}

// The real client in its restart mode, on a machine where "localhost" means
// [::1] first (as on a stock Debian): a stranger listening on [::1] at the
// service's port, or on 127.0.0.1 while the service is down, learns nothing.
// GetToken reads a file at a path the caller names. The service is root; the
// caller is whoever owns its end of the connection, and what it may name is
// its own folder, read as it, bounded, never blocking the service.
TEST_F(VelmoraProcess, GetTokenReadsOnlyTheCallersOwnRegularFileBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  const uid_t nobody = 65534;
  // A service that would copy without bound stops at 32 MiB instead of
  // filling the disk (it is killed by SIGXFSZ, and the test fails).
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit capped{32u << 20, 32u << 20};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  std::shared_ptr<void> restore(nullptr, [old](void*) { ::setrlimit(RLIMIT_FSIZE, &old); });

  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/deploy.json").c_str(), 0644);
  const std::string user = dir_ + "/user";
  const std::string userCfg = user + "/cfg";
  auto token = grpcclient::ensureClientToken(userCfg);
  ASSERT_TRUE(token);
  const std::string mine = user + "/old/" + preferences::kOldAppId;
  grpcserver::testing::writeText(mine + "/preferences.json", R"({"Token":"from-user"})");
  for (const char* d : {"/zero", "/fifo"}) std::filesystem::create_directories(user + d);
  std::filesystem::create_symlink("/dev/zero", user + "/zero/preferences.json");
  ASSERT_EQ(::mkfifo((user + "/fifo/preferences.json").c_str(), 0644), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(user)) {
    ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::chown(user.c_str(), nobody, nobody), 0);
  // Root's own preferences, which nobody may read.
  const std::string roots = dir_ + "/root-only/" + preferences::kOldAppId;
  grpcserver::testing::writeText(roots + "/preferences.json", R"({"Token":"not-yours"})");
  ::chmod((roots + "/preferences.json").c_str(), 0600);

  Proc& service = run({"--server"}, VELMORA_BIN, true);
  service.writeStdin(*token + "\n");
  service.closeStdin();
  auto rootClient = client(userCfg);
  ASSERT_TRUE(eventually([&] { return healthy(*rootClient); })) << service.err();

  // velmora-dev calls GetToken as the client would, here as user "nobody".
  auto getToken = [&](const std::string& folder) {
    auto env = env_;
    env["XDG_CONFIG_HOME"] = userCfg;
    env["HOME"] = user;
    procs_.push_back(std::make_unique<Proc>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "--", VELMORA_DEV_BIN,
                                 "service-get-token", std::to_string(port_), folder},
        env, dir_));
    auto& p = *procs_.back();
    EXPECT_TRUE(p.wait(20s));
    return std::make_pair(p.out(), p.err());
  };
  struct Case {
    std::string folder;
    const char* want;  // in the output or the error
  };
  const Case cases[] = {
      {mine, "from-user"},
      {dir_ + "/root-only/" + preferences::kOldAppId, "not the caller's own folder"},
      {user + "/zero", "preferences.json"},
      {user + "/fifo", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto [out, err] = getToken(c.folder);
    EXPECT_NE((out + err).find(c.want), std::string::npos) << c.folder << ": " << out << err;
    EXPECT_EQ(out.find("not-yours"), std::string::npos) << c.folder;
    ASSERT_TRUE(healthy(*rootClient)) << c.folder << ": " << service.err();
  }
  // What was copied into root's profile is the caller's small file.
  struct stat st {};
  const std::string copied =
      preferences::preferencesFolder(dir_ + "/cfg", preferences::kOldAppId) + "/preferences.json";
  if (::stat(copied.c_str(), &st) == 0) {
    EXPECT_LT(st.st_size, 1 << 20);
  }
}

TEST_F(VelmoraProcess, AStandInOnTheServicePortLearnsNothingFromTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string token = clientToken();
  std::ofstream(dir_ + "/hosts") << "::1 localhost\n127.0.0.1 localhost\n";
  for (const std::string host : {"[::1]", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    grpcserver::testing::StandIn standIn;
    grpcserver::testing::Served served(&standIn, port_, host);
    ASSERT_EQ(served.port(), port_);
    Proc& restart = run({"-m", "sh", "-c",
                         "mount --make-rprivate / && mount --bind \"$1\" /etc/hosts && exec \"$2\" --restart",
                         "sh", dir_ + "/hosts", VELMORA_BIN},
                        "/usr/bin/unshare");
    EXPECT_EQ(restart.wait(), std::optional<int>(0)) << restart.err();
    for (const auto& s : standIn.seen()) {
      EXPECT_EQ(s.find(token), std::string::npos) << s;
      EXPECT_NE(s.rfind(grpcclient::kAuthorizationKey, 0), 0u) << s;  // no credential either
    }
  }
}

}  // namespace
}  // namespace velmora::testing
