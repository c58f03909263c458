// Widget tests run without a display: the offscreen platform, a private
// runtime folder, one application for the whole run and English texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "gui/gui_test_util.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  velmora::gui::testing::TestEnvironment env;
  if (!env.ok()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
