/*
 * Builds the main window's Qt widget tree once in the constructor, then changes what the head,
 * user-menu, centre and VPN containers show as the controller calls the state methods and the
 * single-change setters. Widgets that move between containers are all handed to keeper_ before any
 * container takes them, and every container is built with keeper_. The server list pulls its rows
 * through three callbacks: a count that snapshots visibleServers() into rows_, a template maker,
 * and updateRow, which fills a row from that snapshot; selection, clicks and key presses leave
 * through UserActions. Work arriving from other threads reaches widgets through postToUI with a
 * weak copy of alive_, and the destructor expires that token and waits for the copy-animation task
 * before deleting MainContent.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QPixmap>
#include <QProgressBar>
#include <QVBoxLayout>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "gui/buttons.h"
#include "gui/info_window.h"
#include "gui/text_objects.h"
#include "gui/theme.h"
#include "gui/ui_thread.h"

namespace velmora::gui {

namespace {

// How many one-second steps the copy button keeps its confirm icon; every press resets the
// countdown to this value, so each press restarts the full two seconds.
constexpr int kCopySeconds = 2;

// Asks the theme that is current at call time, so an icon made later follows a theme change.
QIcon icon(const char* name) {
  return CurrentTheme()->Icon(QString::fromLatin1(name));
}

// Word-wrapped so a long translated message breaks into lines instead of widening the window.
QLabel* label(const QString& text) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  return l;
}

// Only these two protocols filter the list down to servers with a Vless configuration; any other
// protocol shows every server.
bool showsProxyServersOnly(const std::string& protocol) {
  return protocol == settings::kProtocolVless || protocol == settings::kProtocolProxy;
}

// A border container: `centre` takes the room, `bottom` sits below it.
QBoxLayout* border(QLayout* centre, QWidget* bottom) {
  auto* box = new QVBoxLayout;
  // Stretch 1 gives the centre all spare height; a null bottom leaves the box holding the centre
  // alone.
  box->addLayout(centre, 1);
  if (bottom) box->addWidget(bottom);
  return box;
}

}  // namespace

// An empty sleep option falls back to blocking the worker thread with sleep_for; the sections
// below run in their numbered order because later ones place widgets made by earlier ones.
VelmoraUI::VelmoraUI(VelmoraUIOptions o)
    : settings_(o.settings),
      actions_(o.actions),
      servers_(std::move(o.servers)),
      connected_(std::move(o.connected)),
      gamepad_(o.gamepad),
      sleep_(o.sleep ? std::move(o.sleep)
                     : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {
  // The root of the tree: `whole` is installed on it at the end, so every head, centre and footer
  // widget becomes its descendant and is deleted with it.
  MainContent = new QWidget;
  MainContent->setObjectName(QStringLiteral("mainContent"));
  MainContent->setAutoFillBackground(true);

  // 1. Title, logo, protocol.
  AppTitle = boldTextLabel(QStringLiteral("Velmora"));
  AppTitle->setObjectName(QStringLiteral("appTitle"));
  Logo = new QLabel;
  Logo->setObjectName(QStringLiteral("logo"));
  Logo->setMinimumSize(50, 50);
  {
    // A missing resource gives a null pixmap and the label stays empty at its 50 by 50 minimum.
    // Scaling by the device ratio keeps it sharp: at ratio 2 the pixmap becomes 100 by 100 pixels
    // and, with the ratio set on it, draws at 50 by 50 logical pixels.
    QPixmap logo(QStringLiteral(":/logo.png"));
    if (!logo.isNull()) {
      qreal ratio = MainContent->devicePixelRatioF();
      logo = logo.scaled(QSize(50, 50) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      logo.setDevicePixelRatio(ratio);
      Logo->setPixmap(logo);
    }
  }
  Logo->setAlignment(Qt::AlignCenter);
  // Only the starting value; afterwards SetSelectedProtocol is what changes it.
  SelectedProtocol = settings_.GetVPNProtocol();

  // 2. Buttons.
  UpdateBtn = NewUpdateButton();
  BotBtn = NewBotButton(o.links.signInBot);
  ReConnectBtn = NewReconnectButton([this] { actions_.ReconnectPressed(); });
  RefreshBtn = NewRefreshButton();
  StopVPNBtn = NewStopButton();
  LoginBtn = NewLoginButton();
  // The logout button reuses the login button's type, then gets its own name and text; its tap
  // goes to logoutPressed, not to the login action.
  LogoutBtn = NewLoginButton();
  LogoutBtn->setObjectName(QStringLiteral("logout"));
  LogoutBtn->setText(TQ("logout"));
  // With a gamepad, the pad's button names are added to the labels; the stop button's text becomes
  // just "(B)".
  if (gamepad_) {
    LoginBtn->setText(LoginBtn->text() + QStringLiteral(" (A)"));
    StopVPNBtn->setText(QStringLiteral("(B)"));
  }

  // 3.-5. Account, window, server list.
  AccoutName = new QLabel;
  AccoutName->setObjectName(QStringLiteral("accountName"));
  Window = o.window;
  // Each time the list asks for its length, rows_ is replaced by a fresh snapshot from
  // visibleServers(); updateRow and OnSelected index that same snapshot, so they agree with the
  // count the list was given.
  VpnOptionsList = NewGamepadList(
      [this] {
        rows_ = visibleServers();
        return static_cast<int>(rows_.size());
      },
      [this] { return makeRowTemplate(); }, [this](int row, QWidget* item) { updateRow(row, item); });
  VpnOptionsList->setObjectName(QStringLiteral("servers"));
  VpnOptionsList->OnSelected = [this](int row) {
    // Rows outside the snapshot, such as -1, are ignored rather than selecting anything.
    if (row >= 0 && row < static_cast<int>(rows_.size())) actions_.ServerSelected(rows_[row]->Id);
  };

  // 6. Footer line.
  Version = new QWidget;
  Version->setObjectName(QStringLiteral("version"));
  // The label shows the value at construction; every later change arrives through the listener
  // below.
  MeshStatus = new QLabel(QString::fromStdString(settings_.StatusString.get()));
  MeshStatus->setObjectName(QStringLiteral("meshStatus"));
  UpdateBtn->hide();
  auto* versionBox = hbox({new QLabel(QString::fromStdString(sformat("v%v", o.version))),
                           new QLabel(QStringLiteral("|")), MeshStatus, spacer, UpdateBtn});
  versionBox->setContentsMargins(0, 0, 0, 0);
  Version->setLayout(versionBox);
  // The listener may run off the UI thread, so it captures only a weak copy of alive_, which the
  // destructor expires, and a QPointer, which is null once the label is deleted; the text is
  // converted before posting, so the UI-thread lambda owns its copy.
  std::weak_ptr<void> alive = alive_;
  QPointer<QLabel> mesh(MeshStatus);
  // The id is kept so the destructor can remove this listener before anything it reaches goes
  // away.
  statusListener_ = settings_.StatusString.addListener([alive, mesh](const std::string& s) {
    postToUI(alive, [mesh, text = QString::fromStdString(s)] {
      if (mesh) mesh->setText(text);
    });
  });

  // 7. Protocol selector.
  ProtocolLabel = new QLabel(QString::fromStdString(SelectedProtocol));
  ProtocolLabel->setObjectName(QStringLiteral("protocol"));
  NextProtocolBtn = NewNextButton();
  PrevProtocolBtn = NewPrevButton();
  // Icon-only buttons: what a screen reader says for them.
  StopVPNBtn->setAccessibleName(TQ("disconnect"));
  NextProtocolBtn->setAccessibleName(TQ("nextConnectionType"));
  PrevProtocolBtn->setAccessibleName(TQ("previousConnectionType"));
  // The protocol arrows stay disabled until OnlineState enables them, so the protocol can only be
  // switched while the server list is shown.
  NextProtocolBtn->setEnabled(false);
  PrevProtocolBtn->setEnabled(false);
  // With `this` as the context object, the connection ends when this object is destroyed.
  connect(NextProtocolBtn, &QPushButton::clicked, this, [this] { switchProtocol(true); });
  connect(PrevProtocolBtn, &QPushButton::clicked, this, [this] { switchProtocol(false); });
  ProtocolSelector = new QWidget;
  ProtocolSelector->setObjectName(QStringLiteral("protocolSelector"));
  auto* selectorBox = vbox({smallTextLabel(TQ("connectionType")),
                            hbox({PrevProtocolBtn, spacer, ProtocolLabel, spacer, NextProtocolBtn})});
  selectorBox->setContentsMargins(0, 0, 0, 0);
  ProtocolSelector->setLayout(selectorBox);

  // Widgets the state operations move between containers.
  for (QWidget* w :
       std::initializer_list<QWidget*>{AppTitle, AccoutName, Logo, BotBtn, ReConnectBtn, RefreshBtn,
                                       StopVPNBtn, LoginBtn, LogoutBtn, ProtocolSelector, VpnOptionsList}) {
    // Covers every widget that the state methods later move between HeadContent, UserMenu,
    // CentralContent and VpnContent.
    keeper_.keep(w);
  }

  // 8. User menu.
  UserMenu = new Container(keeper_);
  // Starts in the same shape NoRegState restores: the logo centred.
  UserMenu->setObjectName(QStringLiteral("userMenu"));
  UserMenu->setContent(hbox({spacer, Logo, spacer}));
  keeper_.keep(UserMenu);

  // 9. Actions.
  // Gamepad buttons run their tap action on clicks and on the confirm keys.
  LoginBtn->setOnTapped([this] { actions_.LoginPressed(); });
  // Logout goes through a confirmation dialog first; login calls its action directly.
  LogoutBtn->setOnTapped([this] { logoutPressed(); });
  connect(RefreshBtn, &QPushButton::clicked, this, [this] { actions_.RefreshPressed(); });
  connect(StopVPNBtn, &QPushButton::clicked, this, [this] { actions_.StopPressed(); });

  // 10. Centre.
  CentralContent = new Container(keeper_);
  CentralContent->setObjectName(QStringLiteral("centralContent"));
  VpnContent = new Container(keeper_);
  VpnContent->setObjectName(QStringLiteral("vpnContent"));
  // A placeholder until OnlineState puts the server list in.
  VpnContent->setContent(vbox({new QLabel(QStringLiteral("-"))}));
  keeper_.keep(VpnContent);

  // 11. Settings panel and accordions.
  SettingsUI = std::make_unique<gui::SettingsUI>(settings_, actions_, o.links.collectionHelp);
  ProxySettingsAcc = new Accordion(TQ("proxySettings"), SettingsUI->BottomSettings);
  ProxySettingsAcc->setObjectName(QStringLiteral("proxySettingsAcc"));
  auto* settingsBody = new QWidget;
  auto* settingsBox =
      vbox({withWrappedText(SettingsUI->ExcludeRuCidr), withWrappedText(SettingsUI->IgnoreYgg)});
  settingsBox->setContentsMargins(0, 0, 0, 0);
  settingsBody->setLayout(settingsBox);
  SettingsAcc = new Accordion(TQ("settings"), settingsBody);
  SettingsAcc->setObjectName(QStringLiteral("settingsAcc"));
  NoLoginSettingsAcc = new Accordion(TQ("settings"), withWrappedText(SettingsUI->IgnoreYggNotLogin));
  NoLoginSettingsAcc->setObjectName(QStringLiteral("noLoginSettingsAcc"));
  // Both start hidden with only the logged-out accordion shown; OnlineState swaps the settings
  // accordions and SetProxySettingsVisible alone shows the proxy one.
  ProxySettingsAcc->hide();
  SettingsAcc->hide();

  // 12.-14. Head, footer, whole.
  HeadContent = new Container(keeper_);
  HeadContent->setObjectName(QStringLiteral("headContent"));
  HeadContent->setContent(vbox({UserMenu, hbox({spacer, AppTitle, spacer})}));
  auto* footer = vbox({ProxySettingsAcc, SettingsAcc, NoLoginSettingsAcc, Version});
  auto* whole = new QVBoxLayout(MainContent);
  whole->addWidget(HeadContent);
  // Stretch 1 makes the centre take every pixel the head and footer leave.
  whole->addWidget(CentralContent, 1);
  whole->addLayout(footer);

  // Runs last because its handlers use SettingsAcc, the buttons and the panel's boxes made above.
  installKeyActions();
}

VelmoraUI::~VelmoraUI() {
  // Removing the listener first stops new status posts from being queued.
  settings_.StatusString.removeListener(statusListener_);
  // Expires every weak copy taken from alive_, which the status listener, NoRegPinState and the
  // copy animation hand to postToUI.
  alive_.reset();
  // The copy animation sleeps at most a second at a time.
  copyCountdown_ = 0;
  // The copy task captured this, so it must finish before members go; with the countdown zeroed
  // its loop ends after the current sleep.
  tasks_.wait();
  // The panel's boxes live in MainContent; the panel drops what is left.
  delete MainContent;
  // Reset after MainContent, so the panel's destructor finds the widgets placed in the window
  // already gone and frees only those never placed.
  SettingsUI.reset();
}

std::unique_ptr<VelmoraUI> NewVelmoraUIv2(VelmoraUIOptions options) {
  return std::make_unique<VelmoraUI>(std::move(options));
}

// ---------------------------------------------------------------- server list

model::ServerList VelmoraUI::visibleServers() const {
  // An empty servers callback gives an empty list.
  model::ServerList all = servers_ ? servers_() : model::ServerList{};
  // The protocol is read on each call, so after a protocol switch the next refresh applies the new
  // filter.
  if (!showsProxyServersOnly(settings_.GetVPNProtocol())) return all;
  model::ServerList out;
  for (auto& s : all) {
    // Null entries are skipped here; under unfiltered protocols the list is returned unchanged.
    if (s && s->Vless) out.push_back(s);
  }
  return out;
}

// Linear search of the current snapshot; -1 when the server is not shown, for example when the
// protocol filter hides it.
int VelmoraUI::rowOf(int serverId) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->Id == serverId) return static_cast<int>(i);
  }
  return -1;
}

// updateRow replaces the whole content, so these placeholder texts never remain in a filled row.
QWidget* VelmoraUI::makeRowTemplate() {
  auto* row = new Container(keeper_);
  row->setContentsMargins(4, 4, 4, 4);
  row->setContent(
      hbox({vbox({defaultTextLabel(QStringLiteral("Server")), smallTextLabel(QStringLiteral("Server"))}),
            spacer, smallTextLabel(TQ("vpnoff"))}));
  return row;
}

// Builds fresh labels on every call instead of editing the old ones, and replaces the row's
// content with them.
void VelmoraUI::updateRow(int row, QWidget* item) {
  auto* container = qobject_cast<Container*>(item);
  // Items that are not containers and rows outside the snapshot are left as they are.
  if (!container || row < 0 || row >= static_cast<int>(rows_.size())) return;
  const auto& server = rows_[row];
  auto* title = boldTextLabel(QString::fromStdString(server->NamePretty()));
  std::string subtitle = settings_.GetVPNProtocol();
  QLabel* status;
  if (connected_ && connected_(server->Id)) {
    status = textLabel(TQ("vpnon"), 250, 0.8);
    QFont f = status->font();
    f.setBold(true);
    status->setFont(f);
    if (settings_.ProxyIsRunning) {
      std::lock_guard lk(settings_.Mu);
      subtitle += sformat(" socks5://127.0.0.1:%d", settings_.Port);
    }
  } else {
    status = smallTextLabel(TQ("vpnoff"));
  }
  status->setObjectName(QStringLiteral("rowStatus"));
  // The gamepad hint goes last, after any proxy address.
  if (gamepad_) subtitle += "  (A)";
  auto* sub = smallTextLabel(QString::fromStdString(subtitle));
  sub->setObjectName(QStringLiteral("rowSubtitle"));
  title->setObjectName(QStringLiteral("rowTitle"));
  // What a screen reader says for the row (the list passes it to its item).
  container->setAccessibleName(title->text());
  // Reads as the subtitle, a comma, then the on/off status text.
  container->setAccessibleDescription(sub->text() + QStringLiteral(", ") + status->text());
  container->setContent(hbox({vbox({title, sub}), spacer, status}));
}

void VelmoraUI::RefreshServerList() {
  VpnOptionsList->Refresh();
}

// rowOf uses the snapshot from the last refresh, so a changed server set must be refreshed before
// selecting by id.
void VelmoraUI::SelectServer(int serverId) {
  VpnOptionsList->Select(rowOf(serverId));
}

void VelmoraUI::UnselectServer(int serverId) {
  VpnOptionsList->Unselect(rowOf(serverId));
}

void VelmoraUI::UnselectAllServers() {
  VpnOptionsList->UnselectAll();
}

// ---------------------------------------------------------------- actions

void VelmoraUI::activate(QPushButton* b) {
  // Key actions click only enabled buttons, so a key does nothing while its button is disabled,
  // e.g. refresh during a connection.
  if (b->isEnabled()) b->click();
}

void VelmoraUI::installKeyActions() {
  // Focus returns to the list so the next keys reach its handlers again.
  auto closeSettings = [this] {
    SettingsAcc->close();
    VpnOptionsList->setFocus();
  };
  // With the settings open, the disconnect key only closes them; it stops the VPN only when they
  // are closed.
  VpnOptionsList->OnDisconnectKey = [this, closeSettings] {
    if (SettingsAcc->isOpen()) {
      closeSettings();
    } else {
      activate(StopVPNBtn);
    }
  };
  VpnOptionsList->OnRefreshKey = [this] { activate(RefreshBtn); };
  // Toggles the settings; opening moves focus to the first box inside.
  VpnOptionsList->OnSettingsKey = [this, closeSettings] {
    if (SettingsAcc->isOpen()) {
      closeSettings();
    } else {
      SettingsAcc->open();
      SettingsUI->ExcludeRuCidr->setFocus();
    }
  };
  VpnOptionsList->OnPrevProtocolKey = [this] { activate(PrevProtocolBtn); };
  VpnOptionsList->OnNextProtocolKey = [this] { activate(NextProtocolBtn); };
}

// The label and the controller get the protocol the settings report after stepping, not one
// computed here.
void VelmoraUI::switchProtocol(bool next) {
  // Both save the preferences.
  if (next) {
    settings_.SetNextVPNProtocol();
  } else {
    settings_.SetPrevVPNProtocol();
  }
  SetSelectedProtocol(settings_.GetVPNProtocol());
  actions_.ProtocolChanged(SelectedProtocol);
}

void VelmoraUI::logoutPressed() {
  // Only a yes answer reaches the controller; no or dismissal does nothing.
  ShowConfirm(Window, TQ("logout"), TQ("logoutConfirm"), [this](bool yes) {
    if (yes) actions_.LogoutConfirmed();
  });
}

// A press during a running animation only resets the shared countdown. Pressing at 0 s and again
// at 1.5 s: the worker reaches 0 at 1 s, the second press sets 2, the loop runs two more steps,
// and the icon reverts at about 4 s.
void VelmoraUI::copyPin(const QString& pin) {
  QApplication::clipboard()->setText(pin);
  copyCountdown_ = kCopySeconds;
  if (animating_) return;
  animating_ = true;
  if (CopyBtn) CopyBtn->setIcon(icon("confirm"));
  animateCopyBtn();
}

// Counts down on a tasks_ worker with sleep_, then posts the icon reset to the UI thread; the
// posted check catches a press that lands after the loop ends but before the post runs.
void VelmoraUI::animateCopyBtn() {
  std::weak_ptr<void> alive = alive_;
  tasks_.go([this, alive] {
    while (copyCountdown_ > 0) {
      // Atomic because copyPin sets it on the UI thread while this loop reads and decrements it.
      --copyCountdown_;
      sleep_(std::chrono::seconds(1));
    }
    postToUI(alive, [this] {
      // A press since the countdown ran out keeps the confirmation on.
      if (copyCountdown_ > 0) return animateCopyBtn();
      animating_ = false;
      if (CopyBtn) CopyBtn->setIcon(icon("contentCopy"));
    });
  });
}

// ---------------------------------------------------------------- states

void VelmoraUI::InitState() {
  ProxySettingsAcc->hide();
  SettingsAcc->hide();
  NoLoginSettingsAcc->show();
  // Refresh stays off until ApplyConnectionPhase or SetRefreshEnabled turns it on.
  RefreshBtn->setEnabled(false);
  auto* progress = new QProgressBar;
  // A 0 to 0 range makes the bar show a busy indicator with no percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  auto* checking = label(TQ("internetChecking"));
  checking->setAlignment(Qt::AlignCenter);
  CentralContent->setContent(border(vbox({spacer, hbox({spacer, checking, spacer}), spacer}), progress));
}

void VelmoraUI::LoadingServers(const std::string& accountName) {
  // The name is set now so OnlineState can show it in the user menu later.
  AccoutName->setText(QString::fromStdString(accountName));
  auto* loading = label(TQ("loadingServers"));
  loading->setAlignment(Qt::AlignCenter);
  CentralContent->setContent(border(vbox({spacer, loading, spacer}), BotBtn));
}

void VelmoraUI::NoRegState() {
  ProxySettingsAcc->hide();
  SettingsAcc->hide();
  NoLoginSettingsAcc->show();
  // Restores the title and the logged-out head, undoing what OnlineState put in place.
  AppTitle->setText(QStringLiteral("Velmora"));
  UserMenu->setContent(hbox({spacer, Logo, spacer}));
  HeadContent->setContent(vbox({UserMenu, hbox({spacer, AppTitle, spacer})}));
  // Re-enabled because NoRegPinState and StopState disable it; focus then lets the confirm key
  // press it at once.
  LoginBtn->setEnabled(true);
  auto* press = label(TQ("pressLoginToStart"));
  press->setAlignment(Qt::AlignCenter);
  CentralContent->setContent(hbox({spacer, vbox({spacer, press, LoginBtn, spacer}), spacer}));
  LoginBtn->setFocus();
}

void VelmoraUI::NoRegPinState() {
  std::string pin;
  {
    std::lock_guard lk(settings_.Mu);
    pin = settings_.PinCode;
  }
  if (pin.empty()) return;
  // The widget work runs on the UI thread and is dropped once the destructor has expired alive_.
  postToUI(std::weak_ptr<void>(alive_), [this, pin] {
    LoginBtn->setEnabled(false);
    auto* copy = new QPushButton(icon("contentCopy"), {});
    copy->setObjectName(QStringLiteral("contentCopy"));
    CopyBtn = copy;
    // Cleared so the first press on this new button starts its own countdown.
    animating_ = false;
    QString text = QString::fromStdString(pin);
    connect(copy, &QPushButton::clicked, this, [this, text] { copyPin(text); });
    // The PIN text is substituted into the translated "pinCode" message.
    auto* pinLabel = boldTextLabel(TQ("pinCode", {{"PinCode", pin}}));
    pinLabel->setObjectName(QStringLiteral("pin"));
    // Selectable so the PIN can also be copied by hand.
    pinLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* send = smallTextLabel(TQ("sendPin"));
    send->setWordWrap(true);
    send->setAlignment(Qt::AlignCenter);
    CentralContent->setContent(vbox({spacer, hbox({spacer, pinLabel, copy, spacer}),
                                     hbox({spacer, send, spacer}), hbox({spacer, BotBtn, spacer}), spacer}));
  });
}

void VelmoraUI::OnlineState() {
  auto* top = hbox({Logo, AccoutName, spacer, LogoutBtn});
  // Two equal-width columns: the protocol selector on the left and an empty layout on the right.
  auto* bottom = new QGridLayout;
  bottom->addWidget(ProtocolSelector, 0, 0);
  bottom->addLayout(new QHBoxLayout, 0, 1);
  bottom->setColumnStretch(0, 1);
  bottom->setColumnStretch(1, 1);
  UserMenu->setContent(vbox({top, bottom}));
  // The title starts as disconnected; SetTitle replaces it later.
  AppTitle->setText(QString::fromStdString(sformat("VPN/Proxy - %s", i18nutil::T("disconnected"))));
  HeadContent->setContent(vbox({UserMenu, hbox({AppTitle, spacer, RefreshBtn, StopVPNBtn})}));
  // Enabled here for the first time; from now on the protocol keys and arrows can switch.
  NextProtocolBtn->setEnabled(true);
  PrevProtocolBtn->setEnabled(true);
  VpnContent->setContent(vbox({VpnOptionsList}));
  CentralContent->setContent(vbox({VpnContent}));
  // The refresh re-reads the servers into rows_ before focus reaches the list.
  VpnOptionsList->Refresh();
  SettingsAcc->show();
  NoLoginSettingsAcc->hide();
  VpnOptionsList->setFocus();
}

void VelmoraUI::StopState() {
  // Refresh and login are disabled; the reconnect button beside the text is the way out, and the
  // head is left unchanged.
  RefreshBtn->setEnabled(false);
  LoginBtn->setEnabled(false);
  ProxySettingsAcc->hide();
  auto* text = label(TQ("couldNotConnect"));
  CentralContent->setContent(vbox({spacer, hbox({spacer, text, ReConnectBtn, spacer}), spacer}));
}

// ---------------------------------------------------------------- single changes

void VelmoraUI::SetTitle(const std::string& text) {
  AppTitle->setText(QString::fromStdString(text));
}

void VelmoraUI::SetAccountName(const std::string& text) {
  AccoutName->setText(QString::fromStdString(text));
}

void VelmoraUI::SetRefreshEnabled(bool enabled) {
  RefreshBtn->setEnabled(enabled);
}

void VelmoraUI::SetProxySettingsVisible(bool visible) {
  ProxySettingsAcc->setVisible(visible);
}

// Changes only the label and field, not the settings; switchProtocol calls it after the settings
// have already stepped.
void VelmoraUI::SetSelectedProtocol(const std::string& name) {
  SelectedProtocol = name;
  ProtocolLabel->setText(QString::fromStdString(name));
}

void VelmoraUI::ShowUpdate(const std::string& url) {
  // Drops earlier handlers from this object, so repeated calls leave exactly one, opening the
  // latest address.
  UpdateBtn->disconnect(this);
  connect(UpdateBtn, &QPushButton::clicked, this, [url] {
    // A failure to open is only logged; the user sees nothing.
    if (auto r = OpenURL(url); !r) logging::warningf("update: %v", r.error());
  });
  UpdateBtn->show();
}

void VelmoraUI::ShowWindow() {
  // Without a window nothing happens.
  if (!Window) return;
  Window->show();
  Window->raise();
  Window->activateWindow();
}

// Connected enables stop and disables refresh and the box; Disconnected does the reverse;
// Connecting and Disconnecting disable all three. The list refresh re-reads connected_ so the
// rows' on/off labels follow.
void VelmoraUI::ApplyConnectionPhase(ConnectionPhase phase) {
  bool connected = phase == ConnectionPhase::Connected;
  bool idle = phase == ConnectionPhase::Disconnected;
  StopVPNBtn->setEnabled(connected);
  VpnOptionsList->Refresh();
  RefreshBtn->setEnabled(idle);
  SettingsUI->ExcludeRuCidr->setEnabled(idle);
}

void VelmoraUI::UpdateCollectorStatus() {
  SettingsUI->DomainCollectorUI->UpdateStatus();
}

void VelmoraUI::AddRecordedDomain(const std::string& domain) {
  SettingsUI->DomainCollectorUI->AddDomain(domain);
}

void VelmoraUI::RefreshCollections() {
  SettingsUI->UpdateDomainCollectionCheckGroup();
}

}  // namespace velmora::gui
