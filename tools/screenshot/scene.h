#pragma once
// A scene builds one widget (a window or a panel) in a state worth looking
// at; velmora-screenshot renders it to "<name>.png".
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace velmora::screenshot {

struct Scene {
  std::string name;
  std::string help;
  // Returns the widget to render; the tool owns and deletes it.
  std::function<QWidget*()> build;
};

std::vector<Scene>& scenes();

struct SceneRegistrar {
  explicit SceneRegistrar(Scene s) { scenes().push_back(std::move(s)); }
};

}  // namespace velmora::screenshot
