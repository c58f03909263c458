// Wire encoding of the protocol messages, the answers of a partial
// implementation, and caller authentication.
#include <gtest/gtest.h>

#include <functional>

#include "grpcserver/auth.h"
#include "grpcserver/harness.h"

namespace velmora::grpcserver {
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
  EXPECT_TRUE(c.vlessconfigjson().empty());

  vs::AWGConfiguration a;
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
  EXPECT_EQ(svc->file()->name(), "proto/velmoraserver.proto");
  struct Want {
    const char* name;
    bool serverStreaming;
  };
  const Want want[] = {{"ConnectAWGStream", true}, {"ConnectVLESSStream", true}, {"RestartServer", false},
                       {"GetToken", false},        {"DeleteOldPrefs", false},    {"HealthCheck", false},
                       {"ConnectYggPrivate", true}};
  ASSERT_EQ(svc->method_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(svc->method(i)->name(), want[i].name);
    EXPECT_EQ(svc->method(i)->server_streaming(), want[i].serverStreaming) << want[i].name;
    EXPECT_FALSE(svc->method(i)->client_streaming()) << want[i].name;
  }
}

TEST(Unimplemented, EveryMethodAnswersCode12WithItsText) {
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
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto s = tc.call(&c);
    EXPECT_EQ(static_cast<int>(s.error_code()), 12) << tc.method;
    EXPECT_EQ(s.error_message(), sformat("method %s not implemented", tc.method));
  }
}

TEST(Token, NewTokensAre64HexDigitsAndDiffer) {
  auto a = newServiceToken();
  auto b = newServiceToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Token, BearerMatchesOnlyTheExactValue) {
  const std::string tok = "00ff";
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {{"Bearer 00ff", true},
                        {"Bearer 00fe", false},
                        {"bearer 00ff", false},
                        {"Bearer 00ff ", false},
                        {"Bearer 00f", false},
                        {"00ff", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(bearerMatches(c.value, tok), c.ok) << c.value;
  EXPECT_FALSE(bearerMatches("Bearer ", ""));  // a service without a token accepts nobody
}

class AuthTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = makeTempDir();
    tokenPath_ = dir_ + "/service-token";
    ServerOptions o;
    o.token = "1111";
    o.serviceConfigDir = dir_;
    o.workers = unavailableWorkers();
    svc_ = std::make_unique<server>(o);
    served_ = std::make_unique<Served>(svc_.get());
  }
  void TearDown() override {
    svc_->stopCalls();
    served_.reset();
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }
  grpc::Status health(const std::string& authorization) {
    auto stub = vs::AWG::NewStub(grpc::CreateChannel(served_->target(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!authorization.empty()) c.AddMetadata("authorization", authorization);
    vs::EchoResponse e;
    return stub->HealthCheck(&c, vs::Empty(), &e);
  }

  std::string dir_, tokenPath_;
  std::unique_ptr<server> svc_;
  std::unique_ptr<Served> served_;
};

TEST_F(AuthTest, CallsWithoutTheRightTokenAreRefused) {
  EXPECT_EQ(health("").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(health("Bearer 2222").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(health("Basic 1111").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(health("Bearer 1111").ok());
}

TEST_F(AuthTest, RefusedStreamStartsNoWork) {
  writeText(tokenPath_, "wrong\n");
  auto client = ServiceClient::create(served_->target(), tokenPath_);
  ASSERT_TRUE(client);
  ScopedContext ctx(Context::background(), std::chrono::seconds(10));
  auto r = (*client)->ConnectAWGStream(ctx.ctx(), vs::AWGConfiguration());
  EXPECT_FALSE(r->recv());
  EXPECT_EQ(r->status().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto removed = (*client)->DeleteOldPrefs(ctx.ctx(), vs::GetTokenRequest());
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message().find("code = Unauthenticated"), std::string::npos);
}

TEST_F(AuthTest, ClientRereadsTheTokenFileAfterARefusal) {
  writeText(tokenPath_, "stale");
  auto client = ServiceClient::create(served_->target(), tokenPath_);
  ASSERT_TRUE(client);
  // The service was replaced and left a new token.
  writeText(tokenPath_, "1111\n");
  auto h = (*client)->HealthCheck(Context::background());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, "ok");
}

}  // namespace
}  // namespace velmora::grpcserver
