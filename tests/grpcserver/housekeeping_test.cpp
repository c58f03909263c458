// HealthCheck, RestartServer's hand-over to the host, and the token migration
// from the old application's preferences.
#include <gtest/gtest.h>

#include <future>

#include "grpcserver/harness.h"
#include "preferences/preference_store.h"

namespace velmora::grpcserver {

// The client side of the protocol, which these tests drive.
using namespace grpcclient;
namespace {

namespace vs = velmoraserver;
namespace fs = std::filesystem;
using namespace testing;

class Housekeeping : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = makeTempDir();
    profile_ = dir_ + "/service-profile";
    writeText(dir_ + "/token", kTestToken);
    ServerOptions o;
    o.token = kTestToken;
    o.serviceConfigDir = profile_;
    o.workers = unavailableWorkers();
    o.restartQueue = queue_;
    svc_ = std::make_unique<server>(o);
    served_ = std::make_unique<Served>(svc_.get());
    svc_->listeningOn(static_cast<std::uint16_t>(served_->port()));
    client_ = *ServiceClient::create(served_->target(), {dir_ + "/token"});
  }
  void TearDown() override {
    svc_->stopCalls();
    served_.reset();
    svc_.reset();
    fs::remove_all(dir_);
  }
  std::string own() const { return preferences::preferencesFolder(profile_, preferences::kOldAppId); }
  vs::GetTokenRequest req(const std::string& path) const {
    vs::GetTokenRequest r;
    r.set_owner("someone");
    r.set_preferencespath(path);
    return r;
  }
  Context timeout() {
    scoped_ = std::make_unique<ScopedContext>(Context::background(), std::chrono::seconds(10));
    return scoped_->ctx();
  }

  std::string dir_, profile_;
  std::shared_ptr<RestartQueue> queue_ = std::make_shared<RestartQueue>(0);
  std::unique_ptr<server> svc_;
  std::unique_ptr<Served> served_;
  std::shared_ptr<ServiceClient> client_;
  std::unique_ptr<ScopedContext> scoped_;
};

TEST_F(Housekeeping, HealthCheckAnswersOk) {
  auto h = client_->HealthCheck(timeout());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ok");
}

TEST_F(Housekeeping, RestartWaitsForTheHostAndLaterRequestsAreAnsweredAtOnce) {
  auto first = std::async(std::launch::async, [&] { return client_->RestartServer(timeout()); });
  auto second = std::async(std::launch::async, [&] { return client_->RestartServer(Context::background()); });
  // Neither is answered before the host takes a request.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ScopedContext host(Context::background(), std::chrono::seconds(10));
  ASSERT_TRUE(queue_->recv(host.ctx()));
  queue_->close();  // what the host does once it has taken a request
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // A third, after the host stopped taking requests.
  EXPECT_TRUE(client_->RestartServer(timeout()));
  EXPECT_FALSE(queue_->try_recv());
}

TEST_F(Housekeeping, GetTokenReadsOwnFolderInPlace) {
  // Written by the old application: numbers as floating point, keys it had.
  writeText(own() + "/preferences.json", R"({"Token":"dev-123","Port":31415.0,"Dark":true})");
  auto t = client_->GetToken(timeout(), req(own()));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "dev-123");
}

TEST_F(Housekeeping, GetTokenWithOwnFolderSpelledDifferentlyKeepsTheFile) {
  const std::string doc = R"({"Token":"dev-123"})";
  writeText(own() + "/preferences.json", doc);
  fs::create_directory_symlink(own(), dir_ + "/link");
  for (const std::string& path : {own() + "/", dir_ + "/link"}) {
    auto t = client_->GetToken(timeout(), req(path));
    ASSERT_TRUE(t) << path << ": " << t.error().message();
    EXPECT_EQ(*t, "dev-123") << path;
    EXPECT_EQ(readText(own() + "/preferences.json"), doc);
  }
}

TEST_F(Housekeeping, GetTokenCopiesTheClientsFileFirst) {
  std::string theirs = dir_ + "/user/toolkit/" + preferences::kOldAppId;
  writeText(theirs + "/preferences.json", R"({"Token":"from-user"})");
  writeText(own() + "/preferences.json", R"({"Token":"older-and-longer-value"})");
  auto t = client_->GetToken(timeout(), req(theirs));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "from-user");
  EXPECT_EQ(readText(own() + "/preferences.json"), R"({"Token":"from-user"})");
}

TEST_F(Housekeeping, GetTokenFailures) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;
    const char* wantInError;
  };
  const Case cases[] = {
      {"missing folder", [&] { return dir_ + "/nowhere"; }, "nowhere/preferences.json: No such file"},
      {"folder without preferences.json",
       [&] {
         fs::create_directories(dir_ + "/empty");
         return dir_ + "/empty";
       },
       "preferences.json"},
  };
  for (const auto& c : cases) {
    auto t = client_->GetToken(timeout(), req(c.setup()));
    ASSERT_FALSE(t) << c.name;
    EXPECT_NE(t.error().message().find("code = Unknown"), std::string::npos) << t.error().message();
    EXPECT_NE(t.error().message().find(c.wantInError), std::string::npos) << t.error().message();
  }
}

TEST_F(Housekeeping, GetTokenWithoutTokenKeyIsEmpty) {
  writeText(own() + "/preferences.json", R"({"Other":"x"})");
  auto t = client_->GetToken(timeout(), req(own()));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "");
}

TEST_F(Housekeeping, DeleteOldPrefsDeletesTheGivenFolderOnlyByItsName) {
  std::string theirs = dir_ + "/user/" + preferences::kOldAppId;
  std::string other = dir_ + "/user/keep-me";
  writeText(own() + "/preferences.json", "{}");
  writeText(theirs + "/preferences.json", "{}");
  writeText(other + "/preferences.json", "{}");

  ASSERT_TRUE(client_->DeleteOldPrefs(timeout(), req(other)));
  EXPECT_FALSE(fs::exists(own()));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(theirs));

  ASSERT_TRUE(client_->DeleteOldPrefs(timeout(), req(theirs)));
  EXPECT_FALSE(fs::exists(theirs));
  // Nothing left to delete is not a failure.
  EXPECT_TRUE(client_->DeleteOldPrefs(timeout(), req(theirs)));
}

// The identifier must be the whole last component: a folder whose name
// merely ends with it is the user's, not the old application's.
TEST_F(Housekeeping, DeleteOldPrefsDeletesOnlyAFolderNamedExactlySo) {
  for (const std::string& name :
       {std::string("x") + preferences::kOldAppId, std::string("keep.") + preferences::kOldAppId}) {
    std::string theirs = dir_ + "/user/" + name;
    writeText(theirs + "/preferences.json", "{}");
    ASSERT_TRUE(client_->DeleteOldPrefs(timeout(), req(theirs)));
    EXPECT_TRUE(fs::exists(theirs + "/preferences.json")) << name;
  }
  // Spelled with a trailing separator, the old application's folder goes.
  std::string old = dir_ + "/user/" + preferences::kOldAppId;
  writeText(old + "/preferences.json", "{}");
  ASSERT_TRUE(client_->DeleteOldPrefs(timeout(), req(old + "/")));
  EXPECT_FALSE(fs::exists(old));
}

// The service runs as root; a path the client names must be the caller's
// own (the caller is the owner of its end of the connection, here this
// test), and what is there is read and deleted with the caller's rights.
TEST_F(Housekeeping, FilesAtTheClientsPathMustBeTheCallersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const uid_t nobody = 65534;
  std::string theirs = dir_ + "/Пользователь/" + preferences::kOldAppId;
  writeText(theirs + "/preferences.json", R"({"Token":"someone-elses"})");
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  auto t = client_->GetToken(timeout(), req(theirs));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("not the caller's own folder"), std::string::npos)
      << t.error().message();
  EXPECT_FALSE(client_->DeleteOldPrefs(timeout(), req(theirs)));
  EXPECT_TRUE(fs::exists(theirs + "/preferences.json"));
  // A file that is no regular file, or too large, is not copied.
  std::string mine = dir_ + "/mine/" + preferences::kOldAppId;
  fs::create_directories(mine);
  fs::create_symlink("/dev/zero", mine + "/preferences.json");
  t = client_->GetToken(timeout(), req(mine));
  ASSERT_FALSE(t);
  fs::remove(mine + "/preferences.json");
  writeText(mine + "/preferences.json", std::string(preferences::kMaxPreferencesFile + 1, ' '));
  t = client_->GetToken(timeout(), req(mine));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("larger than"), std::string::npos) << t.error().message();
  EXPECT_FALSE(fs::exists(own() + "/preferences.json"));
}

TEST(Client, ReachesAServiceStartedAfterAFailedCall) {
  std::string d = makeTempDir();
  writeText(d + "/token", kTestToken);
  ServerOptions o;
  o.token = kTestToken;
  o.serviceConfigDir = d;
  server svc(o);
  int port = 0;
  {
    Served probe(&svc);  // learn a free port, then free it
    port = probe.port();
  }
  auto client = *ServiceClient::create(sformat("127.0.0.1:%d", port), {d + "/token"});
  auto down = client->HealthCheck(Context::background());
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find("code = Unavailable"), std::string::npos);
  // The service comes up, as after EvaluatVelmoraServer: the very next poll
  // gets through instead of waiting out a reconnect backoff.
  Served up(&svc, port);
  ASSERT_EQ(up.port(), port);
  auto h = client->HealthCheck(Context::background());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ok");
  fs::remove_all(d);
}

}  // namespace
}  // namespace velmora::grpcserver
