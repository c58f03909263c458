/*
 * Drives the main window built by NewVelmoraUIv2 inside a host widget. It uses settings in a
 * private folder, a four-server list in which Berlin and Dublin carry a Vless configuration, and
 * either mock actions or real StandardActions wired to channels. Tests call the state methods such
 * as OnlineState or NoRegState, settle the event loop, and read back labels, buttons and list rows
 * by object name. The copy animation's sleep goes through ManualSleep, so the test decides when
 * each second passes. TearDown releases any sleeper before the window is destroyed, then closes
 * leftover dialogs.
 */
#include "gui/main_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/actions.h"
#include "gui/gui_test_util.h"
#include "gui/phases.h"
#include "gui/ui_thread.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using testing::MockActions;
using ::testing::NiceMock;
using testing::settle;
using testing::waitUntil;

// The copy animation's one-second waits, released by hand.
struct ManualSleep {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0, released = 0, sleeping = 0, maxSleeping = 0;
  bool closing = false;

  // Each call takes the next ticket and blocks until that many ticks have been released or close
  // is called; sleeping and maxSleeping count overlapping sleepers. For example, the first sleep
  // takes ticket 1 and wakes on the first tick.
  void sleep() {
    std::unique_lock lk(m);
    int ticket = ++calls;
    maxSleeping = std::max(maxSleeping, ++sleeping);
    cv.notify_all();
    cv.wait(lk, [&] { return closing || released >= ticket; });
    --sleeping;
  }
  // Lets one second pass and waits until the animation sleeps again (or has
  // no more sleeping to do).
  void tick() {
    std::unique_lock lk(m);
    ++released;
    cv.notify_all();
    // Returns once a sleep with a higher ticket has started, or after two seconds if none starts.
    cv.wait_for(lk, 2s, [&] { return calls > released; });
  }
  // Waits up to two seconds until the animation has begun its n-th sleep.
  void waitForSleep(int n) {
    std::unique_lock lk(m);
    cv.wait_for(lk, 2s, [&] { return calls >= n; });
  }
  // Wakes every sleeper for good, so a pending animation task can run to its end.
  void close() {
    std::lock_guard lk(m);
    closing = true;
    cv.notify_all();
  }
};

class MainWindowTest : public ::testing::Test {
protected:
  testing::SettingsFixture sf;
  settings::VelmoraSettings& s = *sf.settings;
  NiceMock<MockActions> actions;
  model::ServerList servers{testing::server(0, "Amsterdam", false), testing::server(1, "Berlin", true),
                            testing::server(2, "Chicago", false), testing::server(3, "Dublin", true)};
  // The Id of the server with a tunnel or proxy up, as the controller answers.
  std::atomic<int> connectedId{-1};
  ManualSleep sleeper;
  std::unique_ptr<QWidget> host;
  std::unique_ptr<VelmoraUI> ui;

  // Builds a fresh host and UI, using with instead of the mock when it is given. The servers and
  // connected callbacks read the fixture's fields on each call, so a test can change those fields
  // before a refresh. The sleep callback ignores its duration and waits on sleeper.
  void build(bool gamepad = false, UserActions* with = nullptr) {
    host = std::make_unique<QWidget>();
    VelmoraUIOptions o{s, with ? *with : actions};
    o.servers = [this] { return servers; };
    o.connected = [this](int id) { return id == connectedId; };
    o.version = "2.8.2";
    o.window = host.get();
    o.gamepad = gamepad;
    o.sleep = [this](std::chrono::milliseconds) { sleeper.sleep(); };
    ui = NewVelmoraUIv2(std::move(o));
    auto* box = new QVBoxLayout(host.get());
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(ui->MainContent);
    // The host is shown at 350 by 800 and the event loop is settled, so rows and labels get their
    // real size and visibility.
    host->resize(350, 800);
    host->show();
    settle();
  }

  void TearDown() override {
    // The sleeper is released first so an animation task blocked in sleep can finish; the UI is
    // then destroyed before its host window.
    sleeper.close();
    ui.reset();
    host.reset();
    testing::closeTransientWindows();
  }

  QWidget* row(int i) { return ui->VpnOptionsList->itemWidget(ui->VpnOptionsList->item(i)); }
  QString rowText(int i, const char* part) {
    // A row widget is a Container whose page holds labels named rowTitle, rowSubtitle and
    // rowStatus; a missing label gives an empty string.
    auto* l = qobject_cast<Container*>(row(i))->page()->findChild<QLabel*>(part);
    return l ? l->text() : QString();
  }
  // The labels the centre shows now.
  QStringList centreTexts() {
    // Settling first lets posted state changes take effect; only visible labels are counted.
    settle();
    QStringList out;
    for (auto* l : ui->CentralContent->page()->findChildren<QLabel*>()) {
      if (l->isVisible()) out << l->text();
    }
    return out;
  }
};

QString t(const char* id, const i18nutil::NamedValues& v = {}) {
  return QString::fromStdString(i18nutil::T(id, v));
}

TEST_F(MainWindowTest, GamepadModeAddsTheButtonHintsAndRowSuffix) {
  // The window is built once without and once with gamepad mode, and ui is reset at the end of
  // each pass so that only one UI exists at a time.
  for (bool gamepad : {false, true}) {
    SCOPED_TRACE(gamepad);
    build(gamepad);
    ui->OnlineState();
    // In gamepad mode the login text gets " (A)", the icon-only stop button shows "(B)", logout
    // gets no hint, and row subtitles end in two spaces and "(A)".
    EXPECT_EQ(ui->LoginBtn->text(), " " + t("login") + (gamepad ? " (A)" : ""));
    EXPECT_EQ(ui->StopVPNBtn->text(), gamepad ? "(B)" : "");
    EXPECT_EQ(ui->LogoutBtn->text(), t("logout"));
    EXPECT_EQ(rowText(0, "rowSubtitle"), gamepad ? "VPN v1  (A)" : "VPN v1");
    ui.reset();
  }
}

TEST_F(MainWindowTest, ProtocolButtonsWrapAroundSaveAndSendOneUpdateEach) {
  Chan<std::string> status;
  Chan<bool> update, stop;
  // The post function queues work on the application object; AttachView lets the actions update
  // this window.
  StandardActions standard({s, status, update, stop, [](std::function<void()> f) {
                              QMetaObject::invokeMethod(qApp, f, Qt::QueuedConnection);
                            }});
  build(false, &standard);
  standard.AttachView(*ui);
  ui->OnlineState();
  s.SetVPNProtocol(settings::kProtocolProxy);

  struct Press {
    QPushButton* button;
    const char* expect;
  } presses[] = {
      {ui->NextProtocolBtn, "VPN v1"}, {ui->PrevProtocolBtn, "Proxy"}, {ui->PrevProtocolBtn, "VPN v2"}};
  for (const auto& p : presses) {
    p.button->click();
    EXPECT_EQ(ui->ProtocolLabel->text().toStdString(), p.expect);
    // Each press is saved at once: a fresh load of the settings file reads back the same protocol.
    EXPECT_EQ(sf.reloaded()->GetVPNProtocol(), p.expect);
    ScopedContext wait(Context::background(), 2s);
    // Exactly one true arrives on update per press; the second receive, given 100 ms, must time
    // out.
    EXPECT_EQ(update.recv(wait.ctx()), true);
    ScopedContext none(Context::background(), 100ms);
    EXPECT_FALSE(update.recv(none.ctx())) << "one update per press";
  }
}

TEST_F(MainWindowTest, ProxyProtocolsListOnlyServersWithAProxyConfiguration) {
  build();
  ui->OnlineState();
  ASSERT_EQ(ui->VpnOptionsList->count(), 4);

  // Under the proxy protocol only the servers with a Vless configuration, Berlin and Dublin, are
  // listed.
  s.SetVPNProtocol(settings::kProtocolProxy);
  ui->RefreshServerList();
  ASSERT_EQ(ui->VpnOptionsList->count(), 2);
  EXPECT_EQ(rowText(1, "rowTitle"), "🏳 Dublin");
  // Row 1 is the second server with a proxy configuration: Dublin, Id 3.
  EXPECT_CALL(actions, ServerSelected(3));
  ui->VpnOptionsList->Select(1);
  // UnselectServer with Dublin's Id clears the selection.
  ui->UnselectServer(3);
  EXPECT_EQ(ui->VpnOptionsList->Selected(), -1);

  // Once every server's Vless configuration is removed, the Vless protocol lists no rows.
  for (auto& srv : servers) srv->Vless.reset();
  s.SetVPNProtocol(settings::kProtocolVless);
  ui->RefreshServerList();
  EXPECT_EQ(ui->VpnOptionsList->count(), 0);
}

TEST_F(MainWindowTest, ConnectedRowShowsItsStateAndTheSocksAddressWhileTheProxyRuns) {
  build();
  s.Port = 1234;
  // With connectedId set to 1, the connected callback is true for Berlin, which is row 1.
  connectedId = 1;
  ui->OnlineState();
  EXPECT_EQ(rowText(0, "rowStatus"), t("vpnoff"));
  EXPECT_EQ(rowText(1, "rowStatus"), t("vpnon"));
  EXPECT_EQ(rowText(1, "rowSubtitle"), "VPN v1");

  // While the proxy runs, only the connected row's subtitle gains the socks5 address with the port
  // from settings; RefreshServerList rebuilds the rows so this shows.
  s.ProxyIsRunning = true;
  ui->RefreshServerList();
  EXPECT_EQ(rowText(1, "rowSubtitle"), "VPN v1 socks5://127.0.0.1:1234");
  EXPECT_EQ(rowText(0, "rowSubtitle"), "VPN v1");
}

// Screen readers (and the e2e tours, which drive the window through them)
// reach the icon-only buttons and the rows' labels only by these names.
TEST_F(MainWindowTest, IconButtonsAndRowsHaveSpokenNames) {
  build();
  connectedId = 1;
  ui->OnlineState();
  EXPECT_EQ(ui->StopVPNBtn->accessibleName(), t("disconnect"));
  EXPECT_EQ(ui->NextProtocolBtn->accessibleName(), t("nextConnectionType"));
  EXPECT_EQ(ui->PrevProtocolBtn->accessibleName(), t("previousConnectionType"));
  for (int i : {0, 1}) {
    auto* item = ui->VpnOptionsList->item(i);
    // A row's accessible text is its title, and its description joins the subtitle and the status
    // with a comma.
    EXPECT_EQ(item->data(Qt::AccessibleTextRole).toString(), rowText(i, "rowTitle"));
    EXPECT_EQ(item->data(Qt::AccessibleDescriptionRole).toString(),
              rowText(i, "rowSubtitle") + ", " + rowText(i, "rowStatus"));
  }
}

// Rows are rebuilt on every connection phase while the list is on screen;
// they keep their height (a fresh row page is laid out as shown at once).
TEST_F(MainWindowTest, RowsKeepTheirHeightWhenTheListIsRefreshedOnScreen) {
  build();
  ui->OnlineState();
  settle();
  auto heights = [&] {
    std::vector<int> h;
    for (int i = 0; i < ui->VpnOptionsList->count(); ++i) {
      h.push_back(ui->VpnOptionsList->visualItemRect(ui->VpnOptionsList->item(i)).height());
    }
    return h;
  };
  auto before = heights();
  ASSERT_EQ(before.size(), 4u);
  // A height above 20 shows the rows were really laid out before the comparison.
  EXPECT_GT(before[0], 20);
  for (auto phase :
       {ConnectionPhase::Connecting, ConnectionPhase::Connected, ConnectionPhase::Disconnected}) {
    // Each phase rebuilds the rows, and every row must come back with its earlier height.
    ui->ApplyConnectionPhase(phase);
    settle();
    EXPECT_EQ(heights(), before);
  }
}

TEST_F(MainWindowTest, TwoCopyPressesRunOneAnimationThatEndsAboutTwoSecondsAfterTheLast) {
  build();
  s.PinCode = "123456";
  // With a PIN set, this state shows the PIN in the centre and disables login.
  ui->NoRegPinState();
  settle();
  ASSERT_TRUE(ui->CopyBtn);
  EXPECT_FALSE(ui->LoginBtn->isEnabled());
  EXPECT_TRUE(centreTexts().contains(t("pinCode", {{"PinCode", "123456"}})));
  auto iconName = [&] { return ui->CopyBtn->icon().name().toStdString(); };

  // The first press copies the PIN and switches the icon to confirm; the animation then sleeps in
  // one-second steps.
  ui->CopyBtn->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "123456");
  EXPECT_EQ(iconName(), "confirm");
  sleeper.waitForSleep(1);
  sleeper.tick();  // one second later
  // The second press, one second in, extends the running animation instead of starting another.
  // After ticks at 2 s and 3 s the icon is still confirm.
  ui->CopyBtn->click();
  sleeper.tick();
  sleeper.tick();  // two seconds after the second press
  settle();
  EXPECT_EQ(iconName(), "confirm");
  // The fourth second ends the animation and the copy icon returns. A maxSleeping of 1 shows that
  // no second task ever slept.
  sleeper.tick();
  EXPECT_TRUE(waitUntil([&] { return iconName() == "contentCopy"; }));
  EXPECT_EQ(sleeper.maxSleeping, 1) << "a single animation task";
}

TEST_F(MainWindowTest, NoPinChangesNothing) {
  build();
  ui->NoRegState();
  settle();
  QStringList before = centreTexts();
  // With no PinCode set, this state leaves the centre texts unchanged and login enabled.
  ui->NoRegPinState();
  EXPECT_EQ(centreTexts(), before);
  EXPECT_TRUE(ui->LoginBtn->isEnabled());
}

TEST_F(MainWindowTest, LogoutAsksFirstThenSignsOutWithOrWithoutADeviceToken) {
  Chan<std::string> status;
  Chan<bool> update, stop;
  std::vector<std::string> deleted;
  // This post runs the function at once. deleteDevice records each token and always fails.
  StandardActions::Wiring w{s, status, update, stop, [](std::function<void()> f) { f(); }};
  w.deleteDevice = [&](const std::string& token, bool) -> Result<void> {
    deleted.push_back(token);
    return fail("backend unreachable");
  };
  StandardActions standard(std::move(w));
  build(false, &standard);
  ui->OnlineState();

  // Answering No sends nothing on status within 100 ms.
  ui->LogoutBtn->click();
  ASSERT_TRUE(testing::answerConfirm(false));
  ScopedContext quiet(Context::background(), 100ms);
  EXPECT_FALSE(status.recv(quiet.ctx()));

  // With an empty token deleteDevice is not called; with a token it is called, and its failure
  // still lets forceLogout go out.
  for (std::string token : {"", "device-token"}) {
    s.Token = token;
    ui->LogoutBtn->click();
    ASSERT_TRUE(testing::answerConfirm(true));
    ScopedContext wait(Context::background(), 2s);
    EXPECT_EQ(status.recv(wait.ctx()), "forceLogout");
  }
  // Only the second logout had a token; its failure did not stop the logout.
  EXPECT_EQ(deleted, std::vector<std::string>{"device-token"});
}

TEST_F(MainWindowTest, StateOperationsRecordTheirNamesAndShowTheirContent) {
  build();
  std::vector<std::function<void()>> posted;
  // post collects work instead of running it. The test can then check what PostState does at once,
  // recording the state name, apart from what the posted work shows.
  PostFn post = [&](std::function<void()> f) { posted.push_back(std::move(f)); };
  auto run = [&] {
    for (auto& f : posted) f();
    posted.clear();
  };
  // The stop case keeps loadingServers as the recorded name while the centre shows
  // couldNotConnect.
  struct Case {
    const char* state;
    std::string recorded;
    QString shows;
  } cases[] = {
      {"init", "init", t("internetChecking")},
      {"noreg", "noreg", t("pressLoginToStart")},
      {"loadingServers", "loadingServers", t("loadingServers")},
      {"stop", "loadingServers", t("couldNotConnect")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_TRUE(PostState(*ui, post, c.state, "Anna"));
    EXPECT_EQ(ui->CurrentState, c.recorded);
    run();
    EXPECT_TRUE(centreTexts().contains(c.shows)) << centreTexts().join("|").toStdString();
  }
  // After these states the account label shows the name passed in and refresh is disabled; an
  // unknown state name is refused with false.
  EXPECT_EQ(ui->AccoutName->text(), "Anna");
  EXPECT_FALSE(ui->RefreshBtn->isEnabled());
  EXPECT_FALSE(PostState(*ui, post, "bogus"));
}

TEST_F(MainWindowTest, OnlineLayoutSurvivesAServerReload) {
  build();
  ui->NoRegState();
  EXPECT_TRUE(ui->NoLoginSettingsAcc->isVisible());
  ui->OnlineState();
  settle();
  EXPECT_TRUE(ui->SettingsAcc->isVisible());
  EXPECT_FALSE(ui->NoLoginSettingsAcc->isVisible());
  EXPECT_TRUE(ui->LogoutBtn->isVisible());
  EXPECT_TRUE(ui->ProtocolSelector->isVisible());
  EXPECT_EQ(ui->AppTitle->text(), "VPN/Proxy - " + t("disconnected"));

  // The header page is kept so the test can check that a reload does not rebuild it.
  QWidget* head = ui->UserMenu->page();
  ui->VpnOptionsList->Select(2);
  servers.push_back(testing::server(4, "Essen", false));
  // A reload while online keeps the header page, adds the new row and keeps row 2 selected.
  ui->RefreshServerList();  // what a reload while online does
  EXPECT_EQ(ui->UserMenu->page(), head);
  EXPECT_EQ(ui->VpnOptionsList->count(), 5);
  EXPECT_EQ(ui->VpnOptionsList->Selected(), 2);

  ui->NoRegState();
  ui->OnlineState();  // after another state the layout is built again
  settle();
  // After another state, OnlineState builds a new header page.
  EXPECT_NE(ui->UserMenu->page(), head);
  EXPECT_TRUE(ui->Logo->isVisible());
  EXPECT_TRUE(ui->VpnOptionsList->isVisible());
}

TEST_F(MainWindowTest, ConnectionPhasesSwitchWindowCollectorAndTray) {
  build();
  ui->OnlineState();
  TrayManager tray(actions, VELMORA_RESOURCES_DIR "/assets/icons");
  struct NullView : TrayMenuView {
    void AddItem(int, int, const std::string&, bool, bool) override {}
    void AddSeparator(int) override {}
    void SetTitle(int, const std::string&) override {}
    void SetEnabled(int, bool) override {}
    void SetIcon(const std::string&) override {}
    void SetTooltip(const std::string&) override {}
  } nullView;
  // NullView ignores all menu drawing; it only gives the tray a view, so that Dump and IconName
  // report its state.
  tray.winOnReady(nullView);
  // Phase updates are posted with postToUI, and each settle runs them.
  ConnectionPhases phases{*ui, tray, [](std::function<void()> f) { postToUI(std::move(f)); }};
  auto* exclude = ui->SettingsUI->ExcludeRuCidr;
  auto* status = ui->SettingsUI->DomainCollectorUI->Status;

  // While connecting, stop, refresh and ExcludeRuCidr are disabled and the tray shows the protocol
  // with "connecting...".
  phases.connectingState("Proxy");
  settle();
  EXPECT_FALSE(ui->StopVPNBtn->isEnabled());
  EXPECT_FALSE(ui->RefreshBtn->isEnabled());
  EXPECT_FALSE(exclude->isEnabled());
  EXPECT_NE(tray.Dump().find("Proxy | connecting..."), std::string::npos);

  // The connected phase reads the settings and connectedId. Row 1 shows on, the collector status
  // names port 1090, and the tray shows the server with a check mark and the connected icon, while
  // refresh stays disabled.
  s.ProxyIsRunning = true;
  s.Port = 1090;
  connectedId = 1;
  phases.onState("🏳 Berlin", "Proxy");
  settle();
  EXPECT_TRUE(ui->StopVPNBtn->isEnabled());
  EXPECT_FALSE(ui->RefreshBtn->isEnabled());
  EXPECT_FALSE(exclude->isEnabled());
  EXPECT_EQ(rowText(1, "rowStatus"), t("vpnon"));
  EXPECT_EQ(status->text(), t("domainCollectionStateDefaultProxyOn", {{"Port", 1090}}));
  EXPECT_NE(tray.Dump().find("Proxy | 🏳 Berlin ✅"), std::string::npos);
  EXPECT_EQ(tray.IconName(), kIconConnected);

  s.ProxyIsRunning = false;
  connectedId = -1;
  // Disconnecting and then off reverses this: stop is disabled, refresh and ExcludeRuCidr are
  // enabled again, and row 1 shows off.
  phases.disconnectingState("Proxy");
  phases.offState("Proxy");
  settle();
  EXPECT_FALSE(ui->StopVPNBtn->isEnabled());
  EXPECT_TRUE(ui->RefreshBtn->isEnabled());
  EXPECT_TRUE(exclude->isEnabled());
  EXPECT_EQ(rowText(1, "rowStatus"), t("vpnoff"));
  EXPECT_EQ(status->text(), t("domainCollectionStateProxyOff"));
  EXPECT_EQ(tray.IconName(), kIconDisconnected);
}

TEST_F(MainWindowTest, TrayEntriesSwitchTheProtocolSelectTheServerAndDisconnect) {
  Chan<std::string> status;
  Chan<bool> update, stop;
  StandardActions standard(
      {s, status, update, stop, [](std::function<void()> f) { postToUI(std::move(f)); }});
  build(false, &standard);
  standard.AttachView(*ui);
  ui->OnlineState();
  std::vector<int> selected;
  standard.SetOnServerSelected([&](int id) { selected.push_back(id); });

  // A tray entry first switches to its protocol, which sends a refresh on update, and then selects
  // server 3 once the queued work runs.
  standard.TrayServerChosen("Proxy", 3);
  // wait holds one two-second deadline, shared by the update receive here and the stop receive
  // below.
  ScopedContext wait(Context::background(), 2s);
  EXPECT_EQ(update.recv(wait.ctx()), true) << "the list is refreshed for the protocol first";
  ASSERT_TRUE(waitUntil([&] { return !selected.empty(); }));
  EXPECT_EQ(selected, std::vector<int>{3});
  EXPECT_EQ(ui->ProtocolLabel->text(), "Proxy");
  EXPECT_EQ(sf.reloaded()->GetVPNProtocol(), "Proxy");

  // TrayDisconnect sends true on the stop channel.
  standard.TrayDisconnect();
  EXPECT_EQ(stop.recv(wait.ctx()), true);
}

TEST_F(MainWindowTest, ListKeysDriveTheWindowButtons) {
  build();
  ui->OnlineState();
  EXPECT_CALL(actions, RefreshPressed());
  // The refresh key calls RefreshPressed.
  ui->VpnOptionsList->OnRefreshKey();
  // The stop button is disabled until a connection is up.
  EXPECT_CALL(actions, StopPressed()).Times(1);
  // While the stop button is disabled the disconnect key does nothing; after the Connected phase
  // enables the button, the key calls StopPressed, once in all.
  ui->VpnOptionsList->OnDisconnectKey();
  ui->ApplyConnectionPhase(ConnectionPhase::Connected);
  ui->VpnOptionsList->OnDisconnectKey();

  // The settings key opens the settings panel, and the next disconnect key only closes it.
  ui->VpnOptionsList->OnSettingsKey();
  EXPECT_TRUE(ui->SettingsAcc->isOpen());
  ui->VpnOptionsList->OnDisconnectKey();  // closes the settings, stops nothing
  EXPECT_FALSE(ui->SettingsAcc->isOpen());

  // From the default protocol, the next-protocol key asks for VPN v2.
  EXPECT_CALL(actions, ProtocolChanged("VPN v2"));
  ui->VpnOptionsList->OnNextProtocolKey();
}

}  // namespace
}  // namespace velmora::gui
