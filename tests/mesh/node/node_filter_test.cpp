// The filter on the mesh node's adapter as the node drives it: put in place
// before the node program runs, with the backend's nodes the only hosts
// admitted, taken away when the node ends, and no node at all when the
// filter cannot be had.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "mesh/node/node.h"
#include "platform/child_process.h"
#include "platform/fake/fake_mesh_firewall.h"

namespace velmora::mesh {
namespace {

namespace fs = std::filesystem;

class MeshNodeFilter : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-node-filter-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // Stands in for the node program: leaves a mark and ends, so the node's
    // start fails once the program has run.
    program_ = (dir_ / "node").string();
    std::ofstream(program_) << "#!/bin/sh\n: > \"$0.ran\"\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool programRan() const { return fs::exists(program_ + ".ran"); }

  Result<void> start(std::vector<std::string> backendNodes,
                     std::shared_ptr<platform::MeshFirewall> firewall) {
    NodeSettings s;
    s.nodePath = program_;
    s.socketDir = (dir_ / "sock").string();
    s.allowedIPs = std::move(backendNodes);
    s.firewall = std::move(firewall);
    Node node(platform::makeNativeChildLauncher(), s);
    return StartNode(Context::background(), node);
  }

  fs::path dir_;
  std::string program_;
};

TEST_F(MeshNodeFilter, TheBackendsNodesAloneAreAdmittedAndTheFilterGoesWithTheNode) {
  auto fw = std::make_shared<platform::fake::FakeMeshFirewall>();
  auto r = start({"201:1001::1", "300:1:2:3::5/64"}, fw);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ended during start-up"), std::string::npos) << r.error().message();
  EXPECT_TRUE(programRan());
  EXPECT_EQ(fw->calls(),
            (std::vector<std::string>{"install VelmoraMesh 201:1001::1/128 300:1:2:3::/64", "remove"}));
  EXPECT_FALSE(fw->installed());
}

TEST_F(MeshNodeFilter, NoFilterNoNode) {
  struct Case {
    std::vector<std::string> backendNodes;
    const char* failure;  // the fake's install fails with it; null: no failure
    bool withFirewall;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string outside = "is not an address or prefix within 200::/7";
  const Case cases[] = {
      // Wider than the mesh, or not on it: everyone would be let in.
      {{"201:1001::1", "::/0"}, nullptr, true, "\"::/0\" " + outside, {}},
      {{"200::/6"}, nullptr, true, outside, {}},
      {{"10.0.0.1"}, nullptr, true, outside, {}},
      {{"201:1001::1\"; flush ruleset"}, nullptr, true, outside, {}},
      {{"201:1001::1"},
       "nftables refused",
       true,
       "adapter filter: mesh filter: install: nftables refused",
       {"install VelmoraMesh 201:1001::1/128 (failed)", "remove"}},
      {{"201:1001::1"}, nullptr, false, "no filter for the mesh adapter", {}},
  };
  for (const auto& c : cases) {
    auto fw = std::make_shared<platform::fake::FakeMeshFirewall>();
    if (c.failure) fw->failInstalls(c.failure);
    auto r = start(c.backendNodes, c.withFirewall ? fw : nullptr);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_FALSE(programRan()) << c.error;
    EXPECT_EQ(fw->calls(), c.calls) << c.error;
    EXPECT_FALSE(fw->installed());
  }
}

}  // namespace
}  // namespace velmora::mesh
