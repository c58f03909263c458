#pragma once
// The tray menu drawn with QSystemTrayIcon. Where the desktop has no tray
// yet the client works without one, and the tray appears once a tray host
// does.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <map>
#include <memory>

#include "gui/tray_model.h"

namespace velmora::gui {

class QtTray : public QObject, public TrayMenuView {
  Q_OBJECT
public:
  explicit QtTray(TrayManager& model);
  ~QtTray() override;

  // Shows the tray icon with the model's menu as soon as a system tray is
  // available, checking again every few seconds until then.
  void setTray();
  // Builds the model's menu here without an icon (renders, tests).
  void attach();

  QSystemTrayIcon* trayIcon() const { return tray_; }
  QMenu* menu() const { return menu_.get(); }
  QAction* action(int id) const;
  QIcon icon() const { return icon_; }

  void AddItem(int id, int parent, const std::string& title, bool enabled, bool header) override;
  void AddSeparator(int parent) override;
  void SetTitle(int id, const std::string& title) override;
  void SetEnabled(int id, bool enabled) override;
  void SetIcon(const std::string& image) override;
  void SetTooltip(const std::string& text) override;

private:
  void tryShow();
  QMenu* menuOf(int parent) const;
  void onUI(std::function<void()> fn);

  TrayManager& model_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QTimer retry_;
  QIcon icon_;
  QString tooltip_;
  std::map<int, QAction*> actions_;
  std::map<int, QMenu*> submenus_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velmora::gui
