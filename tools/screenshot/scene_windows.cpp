// Scenes of the main window in each state, the settings panel, its edit and
// delete windows, the domain collector and the tray menu. Each scene builds
// the real widgets, renders them and returns the picture, so nothing it
// built outlives the scene.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

#include "gui/main_window.h"
#include "gui/phases.h"
#include "gui/tray.h"
#include "gui/ui_thread.h"
#include "gui/widgets.h"
#include "i18nutil/i18n.h"
#include "screenshot/scene.h"

namespace velmora::screenshot {
namespace {

using gui::ConnectionPhase;

// Actions go nowhere: scenes only look.
struct NoActions : gui::UserActions {
  // Every UserActions callback is an empty override, so clicks and triggers made while setting a
  // scene up change nothing outside the widgets.
  void ServerSelected(int) override {}
  void StopPressed() override {}
  void LoginPressed() override {}
  void LogoutConfirmed() override {}
  void RefreshPressed() override {}
  void ReconnectPressed() override {}
  void ProtocolChanged(const std::string&) override {}
  void ProxySettingsChanged() override {}
  // The callback is never called, so a collection search started in a scene never finishes.
  void SearchCollections(const std::string&, std::function<void(Result<gui::CollectionList>)>) override {}
  void OpenApp() override {}
  void TrayDisconnect() override {}
  void TrayServerChosen(const std::string&, int) override {}
  void Quit() override {}
};

// Five rounds of event processing, each followed by delivering deferred deletes, let queued layout
// and paint work and deleteLater calls finish before a grab, since one round can post more events.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    // processEvents called outside an event loop does not carry out deleteLater requests, so the
    // DeferredDelete events are sent explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QPixmap shot(QWidget* w) {
  // The widget is shown and settled first, so its layout and style are applied before grab renders
  // it.
  w->show();
  settle();
  return w->grab();
}

// Turns a pixmap into a fixed-size label, so a scene returns only a picture and none of the
// widgets it was taken from.
QWidget* picture(const QPixmap& p) {
  auto* l = new QLabel;
  l->setContentsMargins(0, 0, 0, 0);
  l->setPixmap(p);
  // deviceIndependentSize divides by the device pixel ratio, so a 700 by 1600 pixmap at ratio 2
  // gives a 350 by 800 label.
  l->setFixedSize(p.deviceIndependentSize().toSize());
  return l;
}

// Pictures side by side on the window background, each at its offset.
QWidget* compose(const std::vector<std::pair<QPixmap, QPoint>>& parts) {
  // all starts as an empty rectangle and |= grows it to cover every part; parts of 200x300 at
  // (0,0) and 150x100 at (196,40) give a 346 by 300 area.
  QRect all;
  for (const auto& [p, at] : parts) all |= QRect(at, p.deviceIndependentSize().toSize());
  QPixmap canvas(all.size());
  // The canvas is filled with the palette's window colour, so the space around and between parts
  // matches the window background.
  canvas.fill(QApplication::palette().color(QPalette::Window));
  QPainter painter(&canvas);
  // Offsets are shifted by the union's top-left corner, so a part placed at a negative offset
  // still lands on the canvas.
  for (const auto& [p, at] : parts) painter.drawPixmap(at - all.topLeft(), p);
  painter.end();
  return picture(canvas);
}

model::ServerList sampleServers() {
  // Three servers with flag and name; their Ids 0, 1 and 2 equal their positions, which online()
  // uses to choose the connected one.
  const char* names[][2] = {{"🇳🇱", "Amsterdam"}, {"🇩🇪", "Frankfurt"}, {"🇫🇮", "Helsinki"}};
  model::ServerList out;
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_shared<model::Vpnserver>();
    s->Id = i;
    s->Flag = names[i][0];
    s->Name = names[i][1];
    // Every sample server gets an empty engine configuration, so all three have Vless set.
    s->Vless = std::make_shared<model::EngineConfig>();
    out.push_back(s);
  }
  return out;
}

void addCollections(settings::VelmoraSettings& s) {
  // The second text is "1" or "0", and only its first character decides Enabled.
  const char* names[][2] = {{"YouTube", "1"}, {"News", "1"}, {"Work tools", "0"}, {"Мой список", "0"}};
  for (auto& n : names) {
    auto c = std::make_shared<model::DomainCollection>();
    c->Name = n[0];
    c->Enabled = n[1][0] == '1';
    // All four collections get the same three domains.
    c->Domains = {"youtube.com", "googlevideo.com", "ytimg.com"};
    s.DomainCollections.push_back(c);
  }
}

// The main window, 350 by 800, with its record.
struct Window {
  // These members come before ui, so the settings, actions and servers that the constructor hands
  // to ui by reference and through lambdas already exist.
  settings::VelmoraSettings settings;
  NoActions actions;
  model::ServerList servers = sampleServers();
  int connectedId = -1;  // the server with a tunnel or proxy up
  // host is the top-level window the UI's main content is placed in and the widget that render()
  // grabs.
  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
  std::unique_ptr<gui::VelmoraUI> ui;

  explicit Window(const char* protocol = settings::kProtocolAWG) {
    settings.StatusString.set("api:v2");
    settings.FirstName = "Anna";
    settings.SetVPNProtocol(protocol);
    settings.AllTraficThroughProxy = false;
    addCollections(settings);
    gui::VelmoraUIOptions o{settings, actions};
    // The lambdas capture this, so the Window must outlive ui.
    o.servers = [this] { return servers; };
    // A server counts as connected only when its id equals connectedId, which stays -1 until
    // online() is given a server.
    o.connected = [this](int id) { return id == connectedId; };
    o.version = "2.8.2";
    o.window = host.get();
    o.gamepad = false;
    ui = gui::NewVelmoraUIv2(std::move(o));
    auto* box = new QVBoxLayout(host.get());
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(ui->MainContent);
    host->setWindowTitle("Velmora");
    host->resize(350, 800);
  }
  // ui is released first, before host and the settings and actions it refers to.
  ~Window() { ui.reset(); }

  // Signed in with the list shown; `connected` >= 0 is connected.
  void online(int connected) {
    // Even with no server connected, the window passes through the loading state before the online
    // state.
    ui->LoadingServers(settings.FirstName);
    ui->OnlineState();
    // The proxy settings section is visible only under the proxy protocol.
    ui->SetProxySettingsVisible(settings.GetVPNProtocol() == settings::kProtocolProxy);
    // A negative id leaves the window online with no server connected and the title unchanged.
    if (connected < 0) return;
    auto protocol = settings.GetVPNProtocol();
    connectedId = connected;
    if (protocol == settings::kProtocolProxy) settings.ProxyIsRunning = true;
    // The title reads "Proxy - " under the proxy protocol and "VPN - " under any other, followed
    // by the translated "vpnon" text and a check mark.
    std::string prefix = protocol == settings::kProtocolProxy ? "Proxy" : "VPN";
    ui->SetTitle(prefix + " - " + i18nutil::T("vpnon") + " ✅");
    ui->ApplyConnectionPhase(ConnectionPhase::Connected);
  }
  // The picture is a copy of the rendering, so the Window and its widgets can be destroyed when
  // the scene returns.
  QWidget* render() { return picture(shot(host.get())); }
};

// Registers a scene that builds a fresh Window with the given protocol, applies setUp and returns
// its picture; the Window is destroyed at the end of each build.
void windowScene(const char* name, const char* help, std::function<void(Window&)> setUp,
                 const char* protocol = settings::kProtocolAWG) {
  // The unnamed SceneRegistrar adds the scene in its constructor and is destroyed right away; only
  // the registry entry remains.
  SceneRegistrar(Scene{name, help, [setUp, protocol] {
                         Window w(protocol);
                         setUp(w);
                         return w.render();
                       }});
}

// The lambda runs once while static objects are built, registering every window scene; the bool
// itself is never read.
[[maybe_unused]] const bool windowScenes = [] {
  windowScene("window-init", "the main window checking the internet", [](Window& w) { w.ui->InitState(); });
  windowScene("window-noreg", "the main window before sign-in", [](Window& w) {
    w.ui->InitState();
    w.ui->NoRegState();
  });
  windowScene("window-noregPin", "the main window showing the PIN", [](Window& w) {
    w.ui->NoRegState();
    // The PIN is stored before NoRegPinState is called, so that state has it to show.
    w.settings.PinCode = "482913";
    w.ui->NoRegPinState();
  });
  windowScene("window-loadingServers", "the main window loading servers", [](Window& w) {
    w.ui->NoRegState();
    w.ui->LoadingServers("Anna");
  });
  windowScene("window-stop", "the main window after failed sign-ins", [](Window& w) {
    w.ui->InitState();
    w.ui->StopState();
  });
  // Index 1 in sampleServers is Frankfurt, the server named in the help text.
  windowScene("window-online-vpn1", "online under VPN v1, Frankfurt connected",
              [](Window& w) { w.online(1); });
  windowScene(
      "window-online-vpn2", "online under VPN v2, Helsinki connected", [](Window& w) { w.online(2); },
      settings::kProtocolVless);
  windowScene(
      "window-online-proxy", "online under Proxy, Amsterdam connected", [](Window& w) { w.online(0); },
      settings::kProtocolProxy);
  windowScene("window-settings", "online with the settings accordion open", [](Window& w) {
    w.online(-1);
    w.ui->SettingsAcc->open();
  });
  windowScene(
      "window-proxy-settings", "the proxy settings panel open with collections",
      [](Window& w) {
        w.online(-1);
        w.ui->SettingsUI->UpdateDomainCollectionCheckGroup();
        w.ui->ProxySettingsAcc->open();
      },
      settings::kProtocolProxy);
  return true;
}();

SceneRegistrar editScene({"edit-collection", "the collection edit window", [] {
                            Window w(settings::kProtocolProxy);
                            w.online(-1);
                            auto* panel = w.ui->SettingsUI.get();
                            panel->UpdateDomainCollectionCheckGroup();
                            // Triggering the first collection row's "edit" action opens
                            // EditCollectionWindow, which is grabbed instead of the main window.
                            panel->rows().front()->findChild<QAction*>("edit")->trigger();
                            return picture(shot(panel->EditCollectionWindow));
                          }});

SceneRegistrar deleteScene({"delete-collection", "the delete confirmation", [] {
                              Window w(settings::kProtocolProxy);
                              w.online(-1);
                              auto* panel = w.ui->SettingsUI.get();
                              panel->UpdateDomainCollectionCheckGroup();
                              // The delete action opens a confirmation dialog that the panel does
                              // not expose, so it is looked for among the top-level widgets by
                              // name after settling.
                              panel->rows().front()->findChild<QAction*>("delete")->trigger();
                              settle();
                              QPixmap p;
                              for (QWidget* top : QApplication::topLevelWidgets()) {
                                if (top->objectName() == "confirmDialog" && top->isVisible()) {
                                  p = top->grab();
                                  // The grabbed dialog is deleted so it does not outlive the
                                  // scene; when no visible dialog is found, p stays an empty
                                  // pixmap.
                                  delete top;
                                }
                              }
                              return picture(p);
                            }});

SceneRegistrar collectorScene({"collector-recording", "the domain collector while recording", [] {
                                 Window w(settings::kProtocolProxy);
                                 w.online(0);
                                 auto* c = w.ui->SettingsUI->DomainCollectorUI.get();
                                 // The port is set and CollectDomains is stored true before Start,
                                 // so the collector is in recording state.
                                 w.settings.Port = 1081;
                                 c->OpenBtn->click();
                                 w.settings.CollectDomains->store(true);
                                 c->Start();
                                 for (const char* d : {"youtube.com", "i.ytimg.com", "googlevideo.com",
                                                       "fonts.gstatic.com", "accounts.google.com"}) {
                                   // The five domains are added directly, so the list has entries
                                   // without any real traffic.
                                   c->AddDomain(d);
                                 }
                                 c->UpdateStatus();
                                 return picture(shot(c->Window));
                               }});

SceneRegistrar trayScene({"tray-menu", "the tray menu, connected, with the VPN v1 servers open", [] {
                            NoActions actions;
                            // Icons are loaded from the assets folder under
                            // VELMORA_SOURCE_RESOURCES, a path fixed when the tool is built.
                            gui::TrayManager model(actions, VELMORA_SOURCE_RESOURCES "/assets/icons");
                            gui::QtTray tray(model);
                            tray.attach();
                            model.updateServers(sampleServers());
                            model.setConnected("VPN v1", "🇩🇪 Frankfurt");
                            settle();
                            QMenu* menu = tray.menu();
                            menu->adjustSize();
                            // The "VPN v1" header's submenu is grabbed on its own and drawn next
                            // to the main menu.
                            QAction* header = tray.action(model.headerItem("VPN v1"));
                            QMenu* sub = header->menu();
                            sub->adjustSize();
                            QPixmap main = shot(menu), subShot = shot(sub);
                            QRect at = menu->actionGeometry(header);
                            // The submenu picture starts 4 pixels inside the main menu's right
                            // edge, level with the top of the header action.
                            return compose({{main, {0, 0}}, {subShot, {menu->width() - 4, at.top()}}});
                          }});

}  // namespace
}  // namespace velmora::screenshot
