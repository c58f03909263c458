// The real tray under a real X server: Xvfb with a tray host (trayer), the
// menu opened and a server entry clicked with xdotool, and the click seen at
// the controller's interface. Own main: the X server must exist before the
// application does, and listing the tests must not start one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <future>
#include <string>

#include "gui/gui_test_util.h"
#include "gui/theme.h"
#include "gui/tray.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {
namespace {

using namespace std::chrono_literals;

// A child process ended by its pid when the guard goes.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts Xvfb on a display number of its own choosing; returns it, or -1.
int startXvfb(Child& xvfb) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  xvfb.pid = fork();
  if (xvfb.pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  return number.empty() ? -1 : std::stoi(number);
}

void startTrayer(Child& trayer) {
  trayer.pid = fork();
  if (trayer.pid == 0) {
    execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
           "--height", "32", "--SetDockType", "false", static_cast<char*>(nullptr));
    _exit(127);
  }
}

bool have(const char* tool) {
  return QProcess::execute(QStringLiteral("sh"), {"-c", QString("command -v %1 >/dev/null").arg(tool)}) == 0;
}

// Where the tray host shows our icon. Qt does not learn the position of an
// embedded icon without a window manager, so ask the X server: the icon is
// the window of the application's class (the 1x1 leader has none).
QRect embeddedIcon() {
  QProcess p;
  p.start(QStringLiteral("sh"), {"-c", "for w in $(xdotool search --classname '^test_gui_tray$'); do "
                                       "xdotool getwindowgeometry --shell $w; done"});
  if (!p.waitForFinished(5000)) return {};
  int x = 0, y = 0, w = 0, h = 0;
  for (const auto& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
    auto kv = line.split('=');
    if (kv.size() != 2) continue;
    int v = kv[1].toInt();
    if (kv[0] == "X") x = v;
    if (kv[0] == "Y") y = v;
    if (kv[0] == "WIDTH") w = v;
    if (kv[0] == "HEIGHT") {
      h = v;
      if (w > 8 && h > 8) return QRect(x, y, w, h);
    }
  }
  return {};
}

// Moves the pointer there and lets the application see it arrive (a press
// on a window the pointer has not entered yet is lost).
bool moveTo(QPoint p) {
  if (QProcess::execute(QStringLiteral("xdotool"),
                        {"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())}) != 0) {
    return false;
  }
  QDeadlineTimer pause(300);
  while (!pause.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return true;
}

bool clickAt(QPoint p, int button) {
  return moveTo(p) && QProcess::execute(QStringLiteral("xdotool"), {"click", QString::number(button)}) == 0;
}

TEST(TrayOnX11, ClickingAServerEntryReachesTheController) {
  for (const char* tool : {"Xvfb", "trayer", "xdotool"}) ASSERT_TRUE(have(tool)) << tool << " is not installed";
  Child xvfb, trayer;
  int display = startXvfb(xvfb);
  ASSERT_GE(display, 0) << "Xvfb did not start";
  std::string name = ":" + std::to_string(display);
  setenv("DISPLAY", name.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The XEmbed tray of the X server, not a session bus's notifier.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  startTrayer(trayer);

  {
    int argc = 1;
    char arg0[] = "test_gui_tray";
    char* argv[] = {arg0, nullptr};
    QApplication app(argc, argv);
    SetTheme(app, std::make_shared<VelmoraTheme>());
    ASSERT_TRUE(testing::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "no tray host on " << name;

    ::testing::NiceMock<testing::MockActions> actions;
    std::promise<std::pair<std::string, int>> chosen;
    EXPECT_CALL(actions, TrayServerChosen).WillOnce([&](const std::string& p, int id) { chosen.set_value({p, id}); });
    TrayManager model(actions, VELMORA_RESOURCES_DIR "/assets/icons");
    QtTray tray(model);
    tray.setTray();
    ASSERT_TRUE(tray.trayIcon());
    model.updateServers({testing::server(0, "Amsterdam", false), testing::server(1, "Berlin", true)});
    ASSERT_TRUE(testing::waitUntil([&] { return tray.trayIcon()->isVisible() && tray.action(model.slotItem("VPN v1", 1)); }));
    EXPECT_FALSE(tray.icon().isNull());

    QRect icon;
    ASSERT_TRUE(testing::waitUntil([&] { return !(icon = embeddedIcon()).isEmpty(); })) << "the icon is not docked";
    ASSERT_TRUE(clickAt(icon.center(), 3));
    QMenu* menu = tray.menu();
    ASSERT_TRUE(testing::waitUntil([&] { return menu->isVisible(); })) << "the menu did not open";

    QAction* header = tray.action(model.headerItem("VPN v1"));
    ASSERT_TRUE(header && header->isEnabled());
    // Resting on the header opens its sub-menu.
    ASSERT_TRUE(moveTo(menu->mapToGlobal(menu->actionGeometry(header).center())));
    QMenu* sub = header->menu();
    ASSERT_TRUE(testing::waitUntil([&] { return sub->isVisible(); })) << "the sub-menu did not open";

    QAction* berlin = tray.action(model.slotItem("VPN v1", 1));
    EXPECT_EQ(berlin->text(), "🏳 Berlin");
    ASSERT_TRUE(clickAt(sub->mapToGlobal(sub->actionGeometry(berlin).center()), 1));
    auto result = chosen.get_future();
    ASSERT_TRUE(testing::waitUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(result.get(), (std::pair<std::string, int>{"VPN v1", 1}));
  }
  trayer.stop();
  xvfb.stop();
}

}  // namespace
}  // namespace velmora::gui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velmora::gui::testing::TestEnvironment env;
  if (!env.ok()) return 1;
  return RUN_ALL_TESTS();
}
