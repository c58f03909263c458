#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/resources.h"
#include "platform/fake/fake_platform.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// A build tree or a portable copy has "Resources" beside the executable; an
// installed one in <prefix>/bin has them under <prefix>/share/velmora.
TEST(ResourcePath, BesideTheExecutableElseTheSharedFolder) {
  const fs::path root = fs::temp_directory_path() / ("velmora-res-" + std::to_string(::getpid()));
  auto world = std::make_shared<platform::fake::FakeWorld>();
  world->executablePath = (root / "usr" / "bin" / "velmora").string();
  auto plat = platform::fake::makePlatform(world);
  const fs::path beside = root / "usr" / "bin" / "Resources";
  const fs::path shared = root / "usr" / "share" / "velmora" / "Resources";

  fs::create_directories(root / "usr" / "bin");
  // Neither: the documented place, so the failure to load names it.
  EXPECT_EQ(*getResourcePath(*plat.system, ""), beside.string());
  fs::create_directories(shared);
  EXPECT_EQ(*getResourcePath(*plat.system, ""), shared.string());
  fs::create_directories(beside);
  EXPECT_EQ(*getResourcePath(*plat.system, ""), beside.string());
  // The deployment's own folder wins over both.
  EXPECT_EQ(*getResourcePath(*plat.system, (root / "custom").string()), (root / "custom").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::app
