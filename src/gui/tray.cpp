/*
 * Draws the tray model's menu in a QSystemTrayIcon. If no system tray exists yet, setTray retries
 * every three seconds until one does. Once the icon is shown, attach hands this view to the model,
 * which then builds the menu through AddItem and AddSeparator. View calls may come from any thread
 * and run on the UI thread, against maps from model ids to actions and submenus. Icon and tooltip
 * are kept so that a tray appearing later still gets them.
 */
#include "gui/tray.h"

#include <QBuffer>
#include <QCursor>
#include <QImageReader>
#include <QPixmap>

#include "base/log.h"
#include "gui/ui_thread.h"

namespace velmora::gui {

namespace {

constexpr int kRetryMs = 3000;

}  // namespace

QtTray::QtTray(TrayManager& model) : model_(model), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("trayMenu"));
  retry_.setInterval(kRetryMs);
  connect(&retry_, &QTimer::timeout, this, [this] { tryShow(); });
}

QtTray::~QtTray() {
  // alive_ is reset first, so the weak pointers handed to postToUI expire before the tray icon is
  // deleted.
  alive_.reset();
  delete tray_;
}

void QtTray::onUI(std::function<void()> fn) {
  // Model changes come from the controller's tasks as well.
  if (onUIThread()) return fn();
  postToUI(std::weak_ptr<void>(alive_), std::move(fn));
}

void QtTray::setTray() {
  tryShow();
  if (!tray_) {
    logging::infof("tray: no system tray yet; checking again every %d ms", kRetryMs);
    retry_.start();
  }
}

void QtTray::attach() {
  model_.winOnReady(*this);
}

void QtTray::tryShow() {
  // Returns when a tray already exists or no tray host is available. In the second case the retry
  // timer keeps running.
  if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  retry_.stop();
  tray_ = new QSystemTrayIcon(this);
  tray_->setContextMenu(menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A left click opens the menu as well.
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  // The model fills the menu through this view only on its first readiness call, and it ignores
  // later attaches.
  attach();
  if (!icon_.isNull()) tray_->setIcon(icon_);
  tray_->setToolTip(tooltip_);
  tray_->show();
}

QMenu* QtTray::menuOf(int parent) const {
  // A negative parent means the top-level menu. An unknown header id gives null, and the entry is
  // then dropped.
  if (parent < 0) return menu_.get();
  auto it = submenus_.find(parent);
  return it == submenus_.end() ? nullptr : it->second;
}

QAction* QtTray::action(int id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

void QtTray::AddItem(int id, int parent, const std::string& title, bool enabled, bool header) {
  // The menu's texts in the log tell what a tray host that draws nothing
  // would have shown.
  logging::debugf("tray: menu entry %q", title);
  onUI([this, id, parent, title = QString::fromStdString(title), enabled, header] {
    QMenu* in = menuOf(parent);
    if (!in) return;
    QAction* a;
    if (header) {
      QMenu* sub = in->addMenu(title);
      // A header becomes a submenu whose own action stands for it in actions_. SetTitle and
      // SetEnabled on the header's id therefore change the submenu entry.
      submenus_[id] = sub;
      a = sub->menuAction();
    } else {
      a = in->addAction(title);
      connect(a, &QAction::triggered, this, [this, id] { model_.Clicked(id); });
    }
    a->setEnabled(enabled);
    actions_[id] = a;
  });
}

void QtTray::AddSeparator(int parent) {
  onUI([this, parent] {
    if (QMenu* in = menuOf(parent)) in->addSeparator();
  });
}

void QtTray::SetTitle(int id, const std::string& title) {
  onUI([this, id, title = QString::fromStdString(title)] {
    if (QAction* a = action(id)) a->setText(title);
  });
}

void QtTray::SetEnabled(int id, bool enabled) {
  onUI([this, id, enabled] {
    if (QAction* a = action(id)) a->setEnabled(enabled);
  });
}

void QtTray::SetIcon(const std::string& image) {
  onUI([this, image] {
    // Every size the icon file holds, so the tray picks the one it draws.
    QByteArray bytes(image.data(), static_cast<qsizetype>(image.size()));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    QIcon decoded;
    do {
      QImage img = reader.read();
      if (!img.isNull()) decoded.addPixmap(QPixmap::fromImage(img));
    } while (reader.jumpToNextImage());
    // An icon that does not decode keeps the current one.
    if (decoded.isNull()) {
      logging::warning("tray: the icon did not decode");
      return;
    }
    logging::debugf("tray: icon set, %d sizes", decoded.availableSizes().size());
    icon_ = decoded;
    // With no tray icon yet, the decoded icon is only stored until tryShow applies it.
    if (tray_) tray_->setIcon(icon_);
  });
}

void QtTray::SetTooltip(const std::string& text) {
  onUI([this, text = QString::fromStdString(text)] {
    tooltip_ = text;
    // Stored as well, so tryShow can apply the tooltip to a tray that appears later.
    if (tray_) tray_->setToolTip(tooltip_);
  });
}

}  // namespace velmora::gui
