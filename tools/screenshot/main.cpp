// velmora-screenshot [--out DIR] [--lang L] [--resources DIR] [--list] [SCENE...]
// Renders the named scenes (all when none is named) with the offscreen
// platform, so no display is needed.
// velmora-screenshot --grab-screen FILE [WINDOW | X,Y,W,H]
// Saves the whole screen of the X display in DISPLAY (a running client
// under Xvfb, say), only the X window WINDOW on it (its decimal id), or only
// a region of it (where an accessibility tree says a window is), as a PNG
// file.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "gui/theme.h"
#include "i18nutil/i18n.h"
#include "screenshot/scene.h"

namespace velmora::screenshot {
std::vector<Scene>& scenes() {
  static std::vector<Scene> s;
  return s;
}
}  // namespace velmora::screenshot

using namespace velmora;

namespace {

int grabScreen(int argc, char** argv, const std::string& file, const std::string& window) {
  WId id = 0;
  int x = 0, y = 0, w = -1, h = -1, used = 0;
  if (std::sscanf(window.c_str(), "%d,%d,%d,%d%n", &x, &y, &w, &h, &used) == 4 &&
      used == static_cast<int>(window.size())) {
    if (w <= 0 || h <= 0) {
      std::cerr << "not a region: " << window << "\n";
      return 2;
    }
  } else if (!window.empty()) {
    char* end = nullptr;
    id = static_cast<WId>(std::strtoull(window.c_str(), &end, 10));
    if (*end || !id) {
      std::cerr << "not a window id: " << window << "\n";
      return 2;
    }
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !screen->grabWindow(id, x, y, w, h).save(QString::fromStdString(file))) {
    std::cerr << "could not grab the screen into " << file << "\n";
    return 1;
  }
  std::cout << file << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "--grab-screen")
    return grabScreen(argc, argv, args[1], args.size() == 3 ? args[2] : std::string());
  std::string out = ".", lang = "en", resources = VELMORA_SOURCE_RESOURCES;
  std::vector<std::string> wanted;
  bool list = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if ((a == "--out" || a == "--lang" || a == "--resources") && i + 1 < args.size()) {
      (a == "--out" ? out : a == "--lang" ? lang : resources) = args[++i];
    } else if (a == "--list") {
      list = true;
    } else if (a.starts_with("-")) {
      std::cerr << "usage: velmora-screenshot [--out DIR] [--lang L] [--resources DIR] [--list] [SCENE...]\n";
      return 2;
    } else {
      wanted.push_back(a);
    }
  }
  auto& all = screenshot::scenes();
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  if (list) {
    for (const auto& s : all) std::cout << s.name << "\t" << s.help << "\n";
    return 0;
  }

  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::string runtime;
  if (!getenv("XDG_RUNTIME_DIR")) {
    runtime = (std::filesystem::temp_directory_path() / "velmora-shot-XXXXXX").string();
    if (mkdtemp(runtime.data())) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  QApplication app(argc, argv);
  gui::SetTheme(app, std::make_shared<gui::VelmoraTheme>());
  auto l = i18nutil::LoadLocalizer(resources, lang);
  if (!l) {
    std::cerr << l.error().message() << "\n";
    return 1;
  }
  i18nutil::SetLocalizer(*l);
  std::filesystem::create_directories(out);

  int rc = 0;
  for (const auto& s : all) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), s.name) == wanted.end()) continue;
    std::unique_ptr<QWidget> w(s.build());
    w->show();
    QApplication::processEvents();
    auto path = (std::filesystem::path(out) / (s.name + ".png")).string();
    if (!w->grab().save(QString::fromStdString(path))) {
      std::cerr << "could not write " << path << "\n";
      rc = 1;
      continue;
    }
    std::cout << path << "\n";
  }
  for (const auto& name : wanted) {
    if (std::none_of(all.begin(), all.end(), [&](const auto& s) { return s.name == name; })) {
      std::cerr << "unknown scene " << name << "\n";
      rc = 1;
    }
  }
  if (!runtime.empty()) std::filesystem::remove_all(runtime);
  return rc;
}
