#pragma once
// The main window: one column of head (logo, account, protocol selector,
// title and buttons), a state-dependent centre (checking, login, PIN,
// loading, server list, could-not-connect) and a footer of settings
// accordions and the version line. The controller drives it through
// MainView; the user's actions leave through UserActions.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/sync.h"
#include "gui/buttons.h"
#include "gui/gamepad.h"
#include "gui/settings_panel.h"
#include "gui/view.h"
#include "gui/widgets.h"
#include "model/vpnserver.h"
#include "settings/velmora_settings.h"

namespace velmora::gui {

struct VelmoraUIOptions {
  settings::VelmoraSettings& settings;
  UserActions& actions;
  // The controller's server list, read on every list refresh.
  std::function<model::ServerList()> servers;
  // Whether the server with this Id has a tunnel or proxy up now, read with
  // the list.
  std::function<bool(int serverId)> connected;
  std::string version;
  Links links;
  // The main window: dialogs open on it; the caller puts MainContent in it.
  QWidget* window = nullptr;
  // Gamepad texts on the buttons and rows.
  bool gamepad = HasGamepad();
  // How the copy animation waits one second (tests step it by hand).
  std::function<void(std::chrono::milliseconds)> sleep;
};

class VelmoraUI : public QObject, public MainView {
  Q_OBJECT
public:
  explicit VelmoraUI(VelmoraUIOptions options);
  ~VelmoraUI() override;

  QLabel* AppTitle;
  QLabel* AccoutName;
  QLabel* Logo;
  QPushButton* UpdateBtn;
  QPushButton* BotBtn;
  QPushButton* ReConnectBtn;
  QPushButton* RefreshBtn;
  QPushButton* StopVPNBtn;
  GamepadButton* LoginBtn;
  GamepadButton* LogoutBtn;
  QPushButton* NextProtocolBtn;
  QPushButton* PrevProtocolBtn;
  Container* HeadContent;
  QWidget* MainContent;
  Container* CentralContent;
  Container* VpnContent;
  Container* UserMenu;
  QWidget* Version;
  QLabel* MeshStatus;
  QWidget* ProtocolSelector;
  QLabel* ProtocolLabel;
  std::unique_ptr<gui::SettingsUI> SettingsUI;
  GamepadList* VpnOptionsList;
  Accordion* ProxySettingsAcc;
  Accordion* SettingsAcc;
  Accordion* NoLoginSettingsAcc;
  std::string SelectedProtocol;  // UI thread
  QWidget* Window;
  // The PIN's copy button while the PIN is shown.
  QPointer<QPushButton> CopyBtn;

  void InitState() override;
  void LoadingServers(const std::string& accountName) override;
  void NoRegState() override;
  void NoRegPinState() override;
  void OnlineState() override;
  void StopState() override;
  void SetTitle(const std::string& text) override;
  void SetAccountName(const std::string& text) override;
  void SetRefreshEnabled(bool enabled) override;
  void SetProxySettingsVisible(bool visible) override;
  void SetSelectedProtocol(const std::string& name) override;
  void RefreshServerList() override;
  void SelectServer(int serverId) override;
  void UnselectServer(int serverId) override;
  void UnselectAllServers() override;
  void ShowUpdate(const std::string& url) override;
  void ShowWindow() override;
  void ApplyConnectionPhase(ConnectionPhase phase) override;
  void UpdateCollectorStatus() override;
  void AddRecordedDomain(const std::string& domain) override;
  void RefreshCollections() override;

  // The servers the list shows now: every server under "VPN v1", those
  // with a proxy configuration under the other protocols. Row i is the
  // i-th of them.
  model::ServerList visibleServers() const;

private:
  int rowOf(int serverId) const;
  QWidget* makeRowTemplate();
  void updateRow(int row, QWidget* item);
  void switchProtocol(bool next);
  void logoutPressed();
  void copyPin(const QString& pin);
  void animateCopyBtn();
  void installKeyActions();
  static void activate(QPushButton* b);

  settings::VelmoraSettings& settings_;
  UserActions& actions_;
  std::function<model::ServerList()> servers_;
  std::function<bool(int serverId)> connected_;
  bool gamepad_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  Keeper keeper_;
  model::ServerList rows_;  // UI thread: what the list shows
  std::uint64_t statusListener_ = 0;
  std::atomic<int> copyCountdown_{0};
  bool animating_ = false;  // UI thread
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  TaskGroup tasks_;
};

// Builds the window record; the caller shows MainContent in its window.
std::unique_ptr<VelmoraUI> NewVelmoraUIv2(VelmoraUIOptions options);

}  // namespace velmora::gui
