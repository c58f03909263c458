// Wire encoding of the protocol messages, the answers of a partial
// implementation, and caller authentication.
#include <gtest/gtest.h>

#include <functional>

#include "grpcclient/auth.h"
#include "grpcserver/harness.h"
#include "grpcserver/host.h"
#include "platform/fake/fake_platform.h"
#include "utils/instance.h"

namespace velmora::grpcserver {

// The client side of the protocol, which these tests drive.
using namespace grpcclient;
using model::AWGTunnelRequest;
using model::EngineRequest;
using model::MeshNode;
using model::MeshPeerInfo;
namespace {

namespace vs = velmoraserver;
using namespace testing;

TEST(Wire, OnlyConfigJSONIsOneLengthDelimitedField1) {
  vs::VLESSConfiguration c;
  c.set_vlessconfigjson("{}");
  EXPECT_EQ(c.SerializeAsString(), std::string("\x0a\x02{}", 4));
}

TEST(Wire, Fields7And8AloneDecodeIntoTheExcludeLists) {
  // Hand-written bytes, as another implementation would send them.
  std::string wire = std::string("\x3a\x0a") + "10.0.0.0/8" + std::string("\x42\x07") + "fc00::/";
  vs::VLESSConfiguration c;
  ASSERT_TRUE(c.ParseFromString(wire));
  ASSERT_EQ(c.excludecidripv4_size(), 1);
  EXPECT_EQ(c.excludecidripv4(0), "10.0.0.0/8");
  ASSERT_EQ(c.excludecidripv6_size(), 1);
  EXPECT_EQ(c.excludecidripv6(0), "fc00::/");
  // The config field is absent from these bytes, so it parses as empty.
  EXPECT_TRUE(c.vlessconfigjson().empty());

  vs::AWGConfiguration a;
  // The same bytes parse into AWGConfiguration as well, so both messages use fields 7 and 8 for
  // the exclude lists.
  ASSERT_TRUE(a.ParseFromString(wire));
  EXPECT_EQ(a.excludecidripv4(0), "10.0.0.0/8");
  EXPECT_EQ(a.excludecidripv6(0), "fc00::/");
}

TEST(Wire, StateOnCarriesNoDomainField) {
  vs::VLESSStateMessage m;
  m.set_state("on");
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0a\x02on", 4));
}

TEST(Wire, ServiceDescriptorNamesFileAndMethodKinds) {
  const auto* svc = vs::AWGConfiguration::descriptor()->file()->FindServiceByName("AWG");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "velmoraserver.AWG");
  // The file name as registered in the descriptor pool, which peers see through reflection.
  EXPECT_EQ(svc->file()->name(), "proto/velmoraserver.proto");
  struct Want {
    const char* name;
    bool serverStreaming;
  };
  // Listed in the order the service declares its methods, because method(i) is checked against
  // want[i].
  const Want want[] = {{"ConnectAWGStream", true}, {"ConnectVLESSStream", true}, {"RestartServer", false},
                       {"GetToken", false},        {"DeleteOldPrefs", false},    {"HealthCheck", false},
                       {"ConnectYggPrivate", true}};
  // The count is checked first so that want[i] stays in bounds.
  ASSERT_EQ(svc->method_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(svc->method(i)->name(), want[i].name);
    EXPECT_EQ(svc->method(i)->server_streaming(), want[i].serverStreaming) << want[i].name;
    EXPECT_FALSE(svc->method(i)->client_streaming()) << want[i].name;
  }
}

TEST(Unimplemented, EveryMethodAnswersCode12WithItsText) {
  // The base class overrides nothing useful, so each method should give the gRPC default answer.
  AWGServiceBase base;
  Served served(&base);
  auto stub = vs::AWG::NewStub(grpc::CreateChannel(served.target(), grpc::InsecureChannelCredentials()));
  struct Case {
    const char* method;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  vs::Empty empty;
  const Case cases[] = {
      {"ConnectAWGStream",
       [&](grpc::ClientContext* c) {
         auto r = stub->ConnectAWGStream(c, vs::AWGConfiguration());
         vs::VPNStateMessage m;
         // The stream is drained so that Finish returns the final status.
         while (r->Read(&m)) {
         }
         return r->Finish();
       }},
      {"ConnectVLESSStream",
       [&](grpc::ClientContext* c) {
         auto r = stub->ConnectVLESSStream(c, vs::VLESSConfiguration());
         vs::VLESSStateMessage m;
         while (r->Read(&m)) {
         }
         return r->Finish();
       }},
      {"RestartServer", [&](grpc::ClientContext* c) { return stub->RestartServer(c, empty, &empty); }},
      {"GetToken",
       [&](grpc::ClientContext* c) {
         vs::TokenResponse t;
         return stub->GetToken(c, vs::GetTokenRequest(), &t);
       }},
      {"DeleteOldPrefs",
       [&](grpc::ClientContext* c) { return stub->DeleteOldPrefs(c, vs::GetTokenRequest(), &empty); }},
      {"HealthCheck",
       [&](grpc::ClientContext* c) {
         vs::EchoResponse e;
         return stub->HealthCheck(c, empty, &e);
       }},
      {"ConnectYggPrivate",
       [&](grpc::ClientContext* c) {
         auto r = stub->ConnectYggPrivate(c, empty);
         vs::YGGStateMessage m;
         while (r->Read(&m)) {
         }
         return r->Finish();
       }},
  };
  for (const auto& tc : cases) {
    grpc::ClientContext c;
    // The deadline makes a method that never answers fail within 10 seconds instead of hanging the
    // test.
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto s = tc.call(&c);
    // Compared as a number: 12 is gRPC's UNIMPLEMENTED code.
    EXPECT_EQ(static_cast<int>(s.error_code()), 12) << tc.method;
    EXPECT_EQ(s.error_message(), sformat("method %s not implemented", tc.method));
  }
}

TEST(Token, TokensNoncesProofsAndCredentials) {
  auto a = newServiceToken();
  auto b = newServiceToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isServiceToken(*a));
  EXPECT_NE(*a, *b);
  // The empty and the short string are rejected, and the third has the full length but upper-case
  // letters, so case matters.
  for (const char* bad : {"", "abcd", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}) {
    EXPECT_FALSE(isServiceToken(bad)) << bad;
  }
  std::string n = newNonce();
  EXPECT_TRUE(isNonce(n));
  EXPECT_NE(n, newNonce());
  // A proof binds the token, the caller's nonce and the service's; a
  // credential the token and the service's nonce; neither shows the token.
  auto proof = serviceProof(*a, "c1", "s1");
  // A proof is deterministic, so the client can compute the same value and compare.
  EXPECT_EQ(proof, serviceProof(*a, "c1", "s1"));
  // Changing any one input, or computing a credential instead, gives a different value.
  for (const auto& other : {serviceProof(*b, "c1", "s1"), serviceProof(*a, "c2", "s1"),
                            serviceProof(*a, "c1", "s2"), clientCredential(*a, "s1")}) {
    EXPECT_NE(proof, other);
  }
  EXPECT_NE(clientCredential(*a, "s1"), clientCredential(*a, "s2"));
  // The credential does not contain the token's text.
  EXPECT_EQ(clientCredential(*a, "s1").find(*a), std::string::npos);
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // A single trailing blank is enough to make two secrets differ.
  EXPECT_FALSE(sameSecret("abc", "abc "));
  EXPECT_FALSE(sameSecret("", ""));  // a service without a token accepts nobody
}

TEST(Token, TheClientKeepsItsTokenOwnerOnly) {
  // The non-ASCII folder name checks that paths outside ASCII work.
  std::string dir = makeTempDir() + "/Пользователь";
  auto t = ensureClientToken(dir + "/cfg");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(isServiceToken(*t));
  EXPECT_EQ(ensureClientToken(dir + "/cfg").value_or(""), *t);  // kept, not remade
  EXPECT_EQ(readServiceToken(serviceTokenPath(dir + "/cfg")).value_or(""), *t);
  namespace fs = std::filesystem;
  // The token file must be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(serviceTokenPath(dir + "/cfg")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(velmoraConfigFolder(dir + "/cfg")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  // A damaged file gets a fresh token.
  writeText(serviceTokenPath(dir + "/cfg"), "garbage");
  // Content that is not a token is replaced by a new token.
  auto fresh = ensureClientToken(dir + "/cfg");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *t);
  // The client's own config file comes first, then the one under the given run folder.
  EXPECT_EQ(localServiceTokenFiles(dir + "/cfg", "/run/velmora"),
            (std::vector<std::string>{dir + "/cfg/velmora/service-token", "/run/velmora/service-token"}));
  // Removes the makeTempDir folder, the parent of the Cyrillic-named one.
  fs::remove_all(fs::path(dir).parent_path());
}

// The client hands its token to the service it starts and the service takes
// that one, on the in-memory platform as on the real ones; a service started
// otherwise is handed nothing, and something that is not a token is refused.
TEST(Token, TheServiceTakesTheTokenItsClientHandsOver) {
  std::string dir = makeTempDir() + "/Пользователь";
  auto world = std::make_shared<platform::fake::FakeWorld>();
  auto clientSide = platform::fake::makePlatform(world);
  auto token = ensureClientToken(dir);
  ASSERT_TRUE(token) << token.error().message();
  // Starts the service through the fake platform, which records the launch in world.
  utils::EvaluatVelmoraServer(clientSide, *token);
  ASSERT_EQ(world->launched.size(), 1u);
  // The only argument is --server, so the token is not passed on the command line.
  EXPECT_EQ(world->launched[0].args, std::vector<std::string>{"--server"});

  // The recorded secret is put where a second platform, acting as the started process, will read
  // it.
  world->launchSecret = world->launched[0].secret;  // what the started process finds
  auto serviceSide = platform::fake::makePlatform(world);
  auto handed = handedToken(serviceSide);
  // The outer check is that reading succeeded; the inner one is that a token was actually handed
  // over.
  ASSERT_TRUE(handed && *handed);
  ServerOptions o;
  o.token = **handed;
  o.serviceConfigDir = dir;
  server svc(o);
  Served served(&svc);
  // The client reads the token from the file that ensureClientToken wrote.
  auto client = *ServiceClient::create(served.target(), {serviceTokenPath(dir)});
  auto h = client->HealthCheck(Context::background());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ok");
  svc.stopCalls();

  EXPECT_EQ(handedToken(serviceSide).value_or("x"), std::nullopt);  // read once: started otherwise
  world->launchSecret = "not a token";
  // A launch secret that is not a token gives an error, not an empty optional.
  EXPECT_FALSE(handedToken(serviceSide));
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

// The real service with workers that count what they were asked to start.
class AuthTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = makeTempDir();
    tokenPath_ = dir_ + "/service-token";
    ServerOptions o;
    o.token = kTestToken;
    o.serviceConfigDir = dir_;
    // Counts the start, sends one state, then blocks until the call's context ends, so the stream
    // stays open until the client cancels.
    o.workers.ConnectAmneziaWireGuard = [this](const Context& ctx, const AWGTunnelRequest&,
                                               Chan<std::string>& state) {
      ++started_;
      state.send("awg-on", ctx);
      ctx.wait();
    };
    o.workers.StartEngine = [this](const Context&, const EngineRequest&, Chan<std::string>&,
                                   Chan<std::string>&) -> Result<void> {
      ++started_;
      return {};
    };
    o.workers.NewNode = [this]() -> std::shared_ptr<MeshNode> {
      ++started_;
      return nullptr;
    };
    o.workers.StartNode = [this](const Context&, std::shared_ptr<MeshNode>) -> Result<void> {
      ++started_;
      return {};
    };
    svc_ = std::make_unique<server>(o);
    served_ = std::make_unique<Served>(svc_.get());
    stub_ = vs::AWG::NewStub(grpc::CreateChannel(served_->target(), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // Calls are stopped first so that blocked workers see their contexts end; waitTasks comes
    // before svc_ is destroyed, because the workers capture this.
    svc_->stopCalls();
    served_.reset();
    svc_->waitTasks();
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A call made by hand, and the proof that came with its answer.
  struct Answer {
    grpc::Status status;
    std::string serviceNonce, proof;
  };
  static void prepare(grpc::ClientContext& c, const std::string& authorization, const std::string& nonce) {
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // An empty argument sends no header at all, so "" stands for an absent header.
    if (!authorization.empty()) c.AddMetadata(kAuthorizationKey, authorization);
    if (!nonce.empty()) c.AddMetadata(kClientNonceKey, nonce);
  }
  static std::string value(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const char* key) {
    auto it = md.find(key);
    // Takes the first value for the key, or an empty string if the key is missing.
    return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
  }
  Answer health(const std::string& authorization, const std::string& nonce) {
    grpc::ClientContext c;
    prepare(c, authorization, nonce);
    vs::EchoResponse e;
    Answer a{stub_->HealthCheck(&c, vs::Empty(), &e), {}, {}};
    // The nonce and the proof arrive in trailing metadata, which can be read only after the call
    // ends, and they come on refused calls too.
    a.serviceNonce = value(c.GetServerTrailingMetadata(), kServiceNonceKey);
    a.proof = value(c.GetServerTrailingMetadata(), kServiceProofKey);
    return a;
  }
  // The credential for this service process, learnt as a client learns it.
  std::string credential() { return clientCredential(kTestToken, health("", newNonce()).serviceNonce); }

  std::string dir_, tokenPath_;
  std::atomic<int> started_{0};
  std::unique_ptr<server> svc_;
  std::unique_ptr<Served> served_;
  std::unique_ptr<vs::AWG::Stub> stub_;
};

TEST_F(AuthTest, EveryAnswerProvesTheTokenAndOnlyTheCredentialOpensACall) {
  const std::string nonce = newNonce();
  auto refused = health("", nonce);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(isNonce(refused.serviceNonce));
  // A refusal still proves the token: the proof is built from the token, this call's client nonce
  // and the service's nonce.
  EXPECT_EQ(refused.proof, serviceProof(kTestToken, nonce, refused.serviceNonce));
  EXPECT_EQ(health("", "").proof, "");  // nothing to prove without a nonce

  // The credential for this service process.
  const std::string right = clientCredential(kTestToken, refused.serviceNonce);
  struct Case {
    const char* name;
    std::string authorization;
    bool ok;
  } cases[] = {
      {"the token itself", "Bearer " + kTestToken, false},
      {"the bare token", kTestToken, false},
      {"for another service process", clientCredential(kTestToken, newNonce()), false},
      {"from another token", clientCredential(*newServiceToken(), refused.serviceNonce), false},
      {"with a blank after it", right + " ", false},
      {"the credential", right, true},
  };
  for (const auto& c : cases) {
    auto a = health(c.authorization, nonce);
    EXPECT_EQ(a.status.ok(), c.ok) << c.name;
    // Every case reuses the same client nonce against the same process, so the proof stays the
    // same whatever authorization is sent.
    EXPECT_EQ(a.proof, refused.proof) << c.name;
  }
}

TEST_F(AuthTest, RefusedStreamsStartNoWork) {
  vs::Empty empty;
  // Tries no authorization and the bare bearer token against each of the three streaming methods.
  for (const std::string& authorization : {std::string(), "Bearer " + kTestToken}) {
    for (int method = 0; method < 3; ++method) {
      grpc::ClientContext c;
      prepare(c, authorization, newNonce());
      grpc::Status st;
      if (method == 0) {
        auto r = stub_->ConnectAWGStream(&c, vs::AWGConfiguration());
        vs::VPNStateMessage m;
        // A refused stream delivers no message at all.
        EXPECT_FALSE(r->Read(&m));
        st = r->Finish();
      } else if (method == 1) {
        auto r = stub_->ConnectVLESSStream(&c, vs::VLESSConfiguration());
        vs::VLESSStateMessage m;
        EXPECT_FALSE(r->Read(&m));
        st = r->Finish();
      } else {
        auto r = stub_->ConnectYggPrivate(&c, empty);
        vs::YGGStateMessage m;
        EXPECT_FALSE(r->Read(&m));
        st = r->Finish();
      }
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << method;
    }
  }
  // Waits for background tasks so that any start that arrives late would still be counted.
  svc_->waitTasks();
  EXPECT_EQ(started_.load(), 0);
  // The same request with the credential does start the work.
  grpc::ClientContext c;
  prepare(c, credential(), newNonce());
  auto r = stub_->ConnectAWGStream(&c, vs::AWGConfiguration());
  vs::VPNStateMessage m;
  ASSERT_TRUE(r->Read(&m));
  EXPECT_EQ(m.state(), "awg-on");
  EXPECT_EQ(started_.load(), 1);
  // Cancelling ends the worker's ctx.wait(), so Finish does not block.
  c.TryCancel();
  r->Finish();
}

TEST_F(AuthTest, ClientRereadsItsTokenFilesWhenNoProofMatches) {
  writeText(tokenPath_, *newServiceToken());
  // The first path does not exist and the second holds a different token, so no file gives a token
  // whose proof matches.
  auto client = *ServiceClient::create(served_->target(), {dir_ + "/missing", tokenPath_});
  auto h = client->HealthCheck(Context::background());
  ASSERT_FALSE(h);
  // The service's proof does not match any token the client has.
  EXPECT_NE(h.error().message().find("did not prove that it knows the service token"), std::string::npos);
  writeText(tokenPath_, kTestToken + "\n");  // the token the client hands its service
  h = client->HealthCheck(Context::background());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ok");
}

// A restarted service has the same token and a new nonce: the client's next
// call gets through, with the credential for the new process.
TEST_F(AuthTest, AServiceReplacedOnItsPortIsReachedAtTheNextCall) {
  writeText(tokenPath_, kTestToken);
  auto client = *ServiceClient::create(served_->target(), {tokenPath_});
  ASSERT_TRUE(client->HealthCheck(Context::background()));
  // The replacement binds to the same port so that the client's existing target still reaches it.
  int port = served_->port();
  svc_->stopCalls();
  served_.reset();
  ServerOptions o;
  o.token = kTestToken;
  o.serviceConfigDir = dir_;
  server replacement(o);
  Served again(&replacement, port);
  ASSERT_EQ(again.port(), port);
  auto h = client->HealthCheck(Context::background());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ok");
}

// Whoever listens where the client dials gets nothing it can use: not the
// token, not a tunnel key or a user id, and no credential that a service
// takes; and the client believes none of its answers. Here the stranger takes
// the port while the service is away (as between a stop and a restart), after
// the client has already talked to the service.
TEST(MutualAuth, AStandInOnTheServicePortLearnsNothing) {
  std::string dir = makeTempDir();
  // The client reads the token from this file, written with a trailing newline.
  writeText(dir + "/service-token", kTestToken + "\n");
  ServerOptions o;
  o.token = kTestToken;
  o.serviceConfigDir = dir;
  auto first = std::make_unique<server>(o);
  auto firstServed = std::make_unique<Served>(first.get());
  const int port = firstServed->port();
  auto client = *ServiceClient::create(firstServed->target(), {dir + "/service-token"});
  ASSERT_TRUE(client->HealthCheck(Context::background()));
  first->stopCalls();
  firstServed.reset();

  StandIn standIn;
  auto standInServed = std::make_unique<Served>(&standIn, port);
  ASSERT_EQ(standInServed->port(), port);
  ScopedContext ctx(Context::background(), std::chrono::seconds(10));
  EXPECT_FALSE(client->HealthCheck(ctx.ctx()));
  EXPECT_FALSE(client->RestartServer(ctx.ctx()));
  vs::GetTokenRequest tr;
  tr.set_owner("user");
  tr.set_preferencespath("/home/user/.config/com.example.Velmora");
  EXPECT_FALSE(client->GetToken(ctx.ctx(), tr));  // its planted token is not taken
  EXPECT_FALSE(client->DeleteOldPrefs(ctx.ctx(), tr));
  vs::AWGConfiguration awg;
  awg.set_clientconfig("[Interface]\nPrivateKey = TUNNEL-PRIVATE-KEY\n");
  EXPECT_FALSE(client->ConnectAWGStream(ctx.ctx(), awg)->recv());
  vs::VLESSConfiguration vless;
  vless.set_vlessconfigjson(R"({"outbounds":[{"settings":{"vnext":[{"users":[{"id":"VLESS-USER-ID"}]}]}}]})");
  EXPECT_FALSE(client->ConnectVLESSStream(ctx.ctx(), vless)->recv());
  EXPECT_FALSE(client->ConnectYggPrivate(ctx.ctx())->recv());
  standInServed.reset();

  auto seen = standIn.seen();
  EXPECT_GT(standIn.calls(), 0);
  for (const auto& s : seen) {
    // No recorded header or request contains any of the three secrets.
    for (const char* secret : {kTestToken.c_str(), "TUNNEL-PRIVATE-KEY", "VLESS-USER-ID"}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }
  // Replayed to the service when it is back, no credential the stand-in saw
  // opens a call.
  server back(o);
  Served backServed(&back, port);
  auto stub = vs::AWG::NewStub(grpc::CreateChannel(backServed.target(), grpc::InsecureChannelCredentials()));
  int replayed = 0;
  for (const auto& s : seen) {
    auto colon = s.find(": ");
    // Only entries whose key is the authorization key are replayed, split at ": " as StandIn::keep
    // wrote them.
    if (colon == std::string::npos || s.compare(0, colon, kAuthorizationKey) != 0) continue;
    ++replayed;
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    c.AddMetadata(kAuthorizationKey, s.substr(colon + 2));
    vs::EchoResponse e;
    // The restarted service has the same token but a new process nonce, so each captured value is
    // refused.
    EXPECT_EQ(stub->HealthCheck(&c, vs::Empty(), &e).error_code(), grpc::StatusCode::UNAUTHENTICATED) << s;
  }
  // At least one value was replayed, so the loop tested something.
  EXPECT_GT(replayed, 0);
  // The client itself gets through again.
  EXPECT_TRUE(client->HealthCheck(Context::background()));
  back.stopCalls();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::grpcserver
