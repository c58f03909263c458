/*
 * Shows information windows and opens links. ShowInfo posts the window's construction to the UI
 * thread, so any task may call it, and each window deletes itself when closed. OpenURL accepts
 * only valid http or https addresses with a host. On the UI thread it opens the address at once
 * and reports a missing handler; from other threads it posts the open and only logs a failure.
 */
#include "gui/info_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "base/format.h"
#include "base/log.h"
#include "gui/text_objects.h"
#include "gui/theme.h"
#include "gui/ui_thread.h"

namespace velmora::gui {

namespace {

constexpr int kWidth = 300;
constexpr int kHeight = 200;

void openInfoWindow(const QString& title, const QString& message) {
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setObjectName(QStringLiteral("infoWindow"));
  // Closing by OK or by the title bar frees the window and its children; no pointer to them is
  // kept.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);

  auto* dialog = new QFrame(window);
  dialog->setObjectName(QStringLiteral("infoDialog"));
  dialog->setFrameShape(QFrame::StyledPanel);
  auto* icon = new QLabel(dialog);
  int iconSize = window->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
  icon->setPixmap(window->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(iconSize, iconSize));
  auto* heading = boldTextLabel(title);
  heading->setObjectName(QStringLiteral("infoTitle"));
  auto* text = new QLabel(message, dialog);
  text->setObjectName(QStringLiteral("infoMessage"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The message can be selected, so the user can copy it.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
  ok->setObjectName(QStringLiteral("infoOk"));
  ok->setIcon(CurrentTheme()->Icon(QStringLiteral("confirm")));
  ok->setDefault(true);

  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->addWidget(heading);
  texts->addWidget(text, 1);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addStretch();
  auto* body = new QVBoxLayout(dialog);
  body->addLayout(top, 1);
  body->addLayout(buttons);
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(dialog);

  QObject::connect(ok, &QPushButton::clicked, window, &QWidget::close);
  dialog->resize(kWidth, kHeight);
  window->resize(kWidth, kHeight);
  window->show();
  // Together with setDefault, the focus on OK lets Return close the window.
  ok->setFocus();
}

}  // namespace

void ShowInfo(const std::string& title, const std::string& message) {
  postToUI(
      [t = QString::fromStdString(title), m = QString::fromStdString(message)] { openInfoWindow(t, m); });
}

Result<void> OpenURL(const std::string& text) {
  // StrictMode makes malformed input fail isValid instead of being repaired.
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return fail(errorf("parse %q: %s", text, url.errorString().toStdString()));
  // The backend chooses these addresses; only web pages are handed to the
  // system, never files or other protocol handlers.
  auto scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") {
    return fail(errorf("open %q: only http and https addresses are opened", text));
  }
  // A scheme alone is not enough: the address must name a host.
  if (url.host().isEmpty()) return fail(errorf("open %q: no host", text));
  auto open = [url] {
    if (!QDesktopServices::openUrl(url)) logging::warningf("Could not open %s", url.toString().toStdString());
  };
  if (onUIThread()) {
    if (!QDesktopServices::openUrl(url)) return fail(errorf("open %q: no handler for the address", text));
    return {};
  }
  // Off the UI thread this returns before the open runs, so success here means only that the
  // address passed the checks.
  postToUI(open);
  return {};
}

}  // namespace velmora::gui
