/*
 * Builds the buttons that several windows share. Each takes its icon from the current theme and
 * the icon's name as its object name. The link buttons open their address through OpenURL and only
 * log a failure.
 */
#include "gui/buttons.h"

#include "base/log.h"
#include "gui/info_window.h"
#include "gui/theme.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {

namespace {

QIcon icon(const char* name) {
  return CurrentTheme()->Icon(QString::fromLatin1(name));
}

// Button texts sit one blank away from their icon.
QString spaced(const char* id) {
  return QString::fromStdString(" " + i18nutil::T(id));
}

QPushButton* button(const QString& text, const char* iconName) {
  auto* b = new QPushButton(icon(iconName), text);
  // Two buttons built on the same icon share one object name. Both reconnect variants are named
  // "mediaReplay".
  b->setObjectName(QString::fromLatin1(iconName));
  return b;
}

void openLink(const std::string& url) {
  if (auto r = OpenURL(url); !r) logging::warningf("Could not open the link: %v", r.error());
}

}  // namespace

QPushButton* NewUpdateButton() {
  return button(spaced("newVersion"), "download");
}

QPushButton* NewBotButton(std::string url) {
  auto* b = button(spaced("telegramBot"), "mailForward");
  QObject::connect(b, &QPushButton::clicked, [url = std::move(url)] { openLink(url); });
  return b;
}

QPushButton* NewDomainCollectionHelpButton(std::string url) {
  auto* b = button({}, "help");
  QObject::connect(b, &QPushButton::clicked, [url = std::move(url)] { openLink(url); });
  return b;
}

QPushButton* NewRefreshButton() {
  return button({}, "viewRefresh");
}

QPushButton* NewReconnectButton(std::function<void()> signIn, TaskGroup& tasks) {
  auto* b = button({}, "mediaReplay");
  // Each press hands a copy of signIn to tasks.go instead of calling it, so the click handler
  // returns at once. `tasks` is held by reference and must outlive the button.
  QObject::connect(b, &QPushButton::clicked, [signIn = std::move(signIn), &tasks] { tasks.go(signIn); });
  return b;
}

QPushButton* NewReconnectButton(std::function<void()> onPressed) {
  auto* b = button({}, "mediaReplay");
  // Here the callback runs directly in the click handler on the UI thread.
  QObject::connect(b, &QPushButton::clicked, std::move(onPressed));
  return b;
}

QPushButton* NewStopButton() {
  auto* b = button({}, "mediaStop");
  // Whoever starts a connection must enable it; until then presses do nothing.
  b->setEnabled(false);
  return b;
}

GamepadButton* NewLoginButton() {
  // No tap action is set, so clicks and confirm keys do nothing until a caller installs one with
  // setOnTapped.
  auto* b = NewGamepadButtonWithIcon(spaced("login"), icon("login"), nullptr);
  b->setObjectName(QStringLiteral("login"));
  return b;
}

QPushButton* NewNextButton() {
  return button({}, "arrowForward");
}
QPushButton* NewPrevButton() {
  return button({}, "arrowBack");
}
QPushButton* NewCollectDomainsButton() {
  return button(spaced("createCollection"), "contentAdd");
}
QPushButton* NewSearchButton() {
  return button(spaced("search"), "search");
}

}  // namespace velmora::gui
