// Widget tests run without a display: the offscreen platform, a private
// runtime folder, one application for the whole run and English texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "gui/theme.h"
#include "i18nutil/i18n.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string runtime = (std::filesystem::temp_directory_path() / "velmora-gui-test-XXXXXX").string();
  if (!mkdtemp(runtime.data())) return 1;
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  auto l = velmora::i18nutil::LoadLocalizer(VELMORA_RESOURCES_DIR, "en");
  if (!l) return 1;
  velmora::i18nutil::SetLocalizer(*l);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return rc;
}
