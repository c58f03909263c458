/*
 * Tests the info window, URL opening, the button factories and the domain entry. ShowInfo and
 * OpenURL may be called from other threads and post their work to the UI thread. The tests
 * therefore join the calling thread and then run the event loop with waitUntil until the window or
 * the recorded address appears. UrlRecorder takes over the http and https handlers of
 * QDesktopServices, so every opened address is recorded instead of reaching a browser.
 * Factory-made buttons have no parent and are held in unique_ptr, so each test deletes what it
 * creates.
 */
#include "gui/info_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <thread>

#include "base/sync.h"
#include "gui/buttons.h"
#include "gui/domain_entry.h"
#include "gui/gui_test_util.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {
namespace {

// Stands in for the system's browser: records what would have opened.
class UrlRecorder : public QObject {
  Q_OBJECT
public:
  // Registering this object with the slot name "open" makes QDesktopServices call open for each
  // http or https address.
  UrlRecorder() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
  }
  // Both schemes are unregistered so that a later test does not route addresses to a destroyed
  // object.
  ~UrlRecorder() override {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
  }
  QStringList opened;

public Q_SLOTS:
  void open(const QUrl& url) { opened << url.toString(); }
};

using testing::waitUntil;

// Returns the first visible top-level widget named infoWindow, or nullptr when there is none.
QWidget* findInfoWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "infoWindow" && w->isVisible()) return w;
  }
  return nullptr;
}

TEST(ShowInfo, OpensAWindowFromAnyThreadAndClosesItWithTheDialog) {
  std::thread([] { ShowInfo("Error", "Something went wrong"); }).join();
  // No window exists right after the join, because ShowInfo posts its work; waitUntil then runs
  // the event loop until the window appears.
  EXPECT_EQ(findInfoWindow(), nullptr);  // posted, not shown from the calling thread
  QWidget* w = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (w = findInfoWindow()) != nullptr; }));
  EXPECT_EQ(w->windowTitle(), "Error");
  // Both the window and its inner dialog are 300 by 200.
  EXPECT_EQ(w->size(), QSize(300, 200));
  auto* dialog = w->findChild<QWidget*>("infoDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->size(), QSize(300, 200));
  EXPECT_EQ(w->findChild<QLabel*>("infoTitle")->text(), "Error");
  EXPECT_EQ(w->findChild<QLabel*>("infoMessage")->text(), "Something went wrong");

  // The QPointer turns null once the window is deleted; waitUntil drives that deletion by sending
  // deferred deletes.
  QPointer<QWidget> guard(w);
  QTest::mouseClick(w->findChild<QPushButton*>("infoOk"), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return guard.isNull(); }));
}

TEST(OpenURL, OnlyWebAddressesOpen) {
  UrlRecorder rec;
  // The uppercase scheme is accepted and recorded in lowercase, as the expected list shows.
  EXPECT_TRUE(OpenURL("https://help.velmora.invalid/collections?x=1"));
  EXPECT_TRUE(OpenURL("HTTP://bot.velmora.invalid/"));
  // Rejected are other schemes, a relative path, a host with a space, an address with no host and
  // the empty string; none of them reaches the recorder.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@velmora.invalid",
                          "ms-settings:network", "/relative/path", "http://bad host/", "https://", ""}) {
    EXPECT_FALSE(OpenURL(bad)) << bad;
  }
  EXPECT_EQ(rec.opened,
            (QStringList{"https://help.velmora.invalid/collections?x=1", "http://bot.velmora.invalid/"}));
}

TEST(OpenURL, FromAnotherThreadOpensOnTheUIThread) {
  UrlRecorder rec;
  Result<void> r;
  // The call from a worker thread succeeds at once. The open itself happens later on the UI
  // thread, hence the wait for one recorded address.
  std::thread([&] { r = OpenURL("https://bot.velmora.invalid/start"); }).join();
  EXPECT_TRUE(r);
  ASSERT_TRUE(waitUntil([&] { return rec.opened.size() == 1; }));
  EXPECT_EQ(rec.opened.front(), "https://bot.velmora.invalid/start");
}

class ButtonsTest : public ::testing::Test {
protected:
  const std::string botUrl = "https://bot.velmora.invalid/start";
  const std::string helpUrl = "https://help.velmora.invalid/collections";
};

TEST_F(ButtonsTest, TextsIconsAndStates) {
  using i18nutil::T;
  // Text buttons show a leading space before the translated text; icon-only buttons have empty
  // text.
  auto sp = [](const char* id) { return QString::fromStdString(" " + T(id)); };
  struct Case {
    QPushButton* button;
    QString text;
    const char* icon;
    bool enabled;
  } cases[] = {
      {NewUpdateButton(), sp("newVersion"), "download", true},
      {NewBotButton(botUrl), sp("telegramBot"), "mailForward", true},
      {NewDomainCollectionHelpButton(helpUrl), "", "help", true},
      {NewRefreshButton(), "", "viewRefresh", true},
      {NewStopButton(), "", "mediaStop", false},
      {NewLoginButton(), sp("login"), "login", true},
      {NewNextButton(), "", "arrowForward", true},
      {NewPrevButton(), "", "arrowBack", true},
      {NewCollectDomainsButton(), sp("createCollection"), "contentAdd", true},
      {NewSearchButton(), sp("search"), "search", true},
  };
  for (auto& c : cases) {
    std::unique_ptr<QPushButton> b(c.button);
    SCOPED_TRACE(c.icon);
    EXPECT_EQ(b->text(), c.text);
    EXPECT_FALSE(b->icon().isNull());
    EXPECT_EQ(b->icon().name(), c.icon);
    EXPECT_EQ(b->isEnabled(), c.enabled);
  }
  // Confirms that T returns the English text loaded by the test environment, so the table compares
  // real texts.
  EXPECT_EQ(sp("login"), " Log in");
}

TEST_F(ButtonsTest, LinkButtonsOpenTheConfiguredAddresses) {
  UrlRecorder rec;
  std::unique_ptr<QPushButton> bot(NewBotButton(botUrl)), help(NewDomainCollectionHelpButton(helpUrl));
  // Clicking each link button opens its configured address once, in click order.
  bot->click();
  help->click();
  EXPECT_EQ(rec.opened,
            (QStringList{"https://bot.velmora.invalid/start", "https://help.velmora.invalid/collections"}));
}

TEST_F(ButtonsTest, ReconnectRunsTheSignInAsATask) {
  struct Mesh {
    int id = 7;
  } mesh;
  std::string status = "init", settings = "s";
  std::atomic<int> runs{0}, offUIThread{0};
  const auto ui = std::this_thread::get_id();
  TaskGroup tasks;
  // Each click runs the sign-in function as a task in tasks. The function checks that it got the
  // same status and settings objects and a mesh with id 7, and it counts the runs made off the UI
  // thread.
  std::unique_ptr<QPushButton> b(NewReconnectButton(
      status, settings,
      [&](std::string& st, std::string& se, Mesh& m) {
        if (std::this_thread::get_id() != ui) ++offUIThread;
        if (&st == &status && &se == &settings && m.id == 7) ++runs;
      },
      mesh, tasks));
  b->click();
  b->click();
  // wait blocks until both tasks finish, so both counters are final when compared.
  tasks.wait();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(offUIThread, 2);
}

TEST(DomainEntry, ShowsTenRowsAndValidatesLines) {
  std::unique_ptr<DomainEntry> e(NewEntryProxyDomains("example.com\n", "one per line"));
  EXPECT_EQ(e->Text(), "example.com\n");
  EXPECT_EQ(e->placeholderText(), "one per line");
  // The minimum height fits at least ten lines in the entry's own font.
  EXPECT_GE(e->minimumHeight(), e->fontMetrics().lineSpacing() * 10);
  EXPECT_TRUE(e->Validate());
  EXPECT_TRUE(e->validationError().isEmpty());

  std::vector<bool> changes;
  // The signal is connected after the first Validate, so only later changes are recorded.
  QObject::connect(e.get(), &DomainEntry::validationChanged, [&](bool ok) { changes.push_back(ok); });
  // The "bad..name" line fails validation with the domainsMustBeValid text, both in the returned
  // error and in validationError.
  e->SetText("example.com\nbad..name\n");
  auto r = e->Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), i18nutil::T("domainsMustBeValid"));
  EXPECT_EQ(e->validationError().toStdString(), i18nutil::T("domainsMustBeValid"));
  // Empty text validates, and the signal reports the return to valid, giving false then true.
  e->SetText("");
  EXPECT_TRUE(e->Validate());
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace velmora::gui

#include "info_window_test.moc"
