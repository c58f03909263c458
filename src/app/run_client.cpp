#include "app/run_client.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/resources.h"
#include "app/version.h"
#include "base/format.h"
#include "base/log.h"
#include "client/core.h"
#include "grpcclient/auth.h"
#include "grpcclient/client.h"
#include "gui/info_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/tray.h"
#include "gui/ui_thread.h"
#include "i18nutil/i18n.h"
#include "locale/locale.h"
#include "platform/system_proxy.h"
#include "preferences/old_app.h"
#include "preferences/preference_store.h"
#include "settings/velmora_settings.h"
#include "utils/instance.h"
#include "vpnmanager/pac.h"

namespace velmora::app {

namespace {

namespace fs = std::filesystem;

// The show-signal listener calls this from its own task; the window exists
// only for part of the client's life.
std::mutex g_showMu;
std::function<void()> g_showWindow;

void showMainWindow() {
  std::lock_guard lk(g_showMu);
  if (!g_showWindow) return;
  logging::debug("show signal: showing the main window");
  g_showWindow();
}

void setShowWindow(std::function<void()> fn) {
  std::lock_guard lk(g_showMu);
  g_showWindow = std::move(fn);
}

// Interrupt, terminate and quit end the client at once with status 0, after
// the system proxy and the other traces of a connection are removed: a
// proxy left pointing at a dead local port would cut the machine off.
class SignalTask {
public:
  SignalTask() : signals_(io_, SIGINT, SIGTERM) {
#ifdef SIGQUIT
    signals_.add(SIGQUIT);
#endif
    signals_.async_wait([this](const asio::error_code& ec, int) {
      if (ec) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        fn = cleanup_;
      }
      if (fn) fn();
      std::fflush(nullptr);
      std::_Exit(0);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalTask() {
    io_.stop();
    thread_.join();
  }
  void setCleanup(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    cleanup_ = std::move(fn);
  }

private:
  asio::io_context io_;
  asio::signal_set signals_;
  std::mutex mu_;
  std::function<void()> cleanup_;
  std::thread thread_;
};

// The close button hides the window; the client lives on in the tray.
class CloseToTray : public QObject {
public:
  CloseToTray(QWidget& window, client::ClientCore& core) : window_(window), core_(core) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_ || event->type() != QEvent::Close) return false;
    event->ignore();
    window_.hide();
    core_.windowHidden();
    return true;
  }

private:
  QWidget& window_;
  client::ClientCore& core_;
};

// A start that cannot go on: the levelled logger is muted at its default
// threshold, so the reason is also written plainly.
int startFailed(const std::string& line) {
  std::fprintf(stderr, "velmora: %s\n", line.c_str());
  return 1;
}

// The token the older application kept, read by the service; empty when
// there is none or the service cannot be asked.
std::string oldToken(grpcclient::ServiceClient& service, const velmoraserver::GetTokenRequest& req) {
  auto token = service.GetToken(Context::background(), req);
  if (!token) {
    logging::error("Failed to get token:", token.error());
    return {};
  }
  return *token;
}

}  // namespace

int runClient(const ClientStart& start) {
  const auto& plat = start.platform;
  const auto& cfg = *start.deploy;
#if defined(__GLIBC__)
  // A dozen mostly idle tasks: an allocation arena per thread would keep
  // each one's freed memory resident for nothing.
  mallopt(M_ARENA_MAX, 2);
#endif

  // 1.-2. One client per user session; a second start shows the first.
  auto lock = utils::LockSingleInstance(plat, utils::exitProcess);
  struct Unlock {
    platform::InstanceLock* l;
    ~Unlock() {
      if (l) l->unlock();
    }
  } unlockAtEnd{lock.get()};
  auto showTask = utils::CheckRunningIstace(plat, utils::kShowSignalPipe, showMainWindow, utils::exitProcess);

  // 4. Signals.
  SignalTask signalTask;

  // 6. Message catalogue.
  auto resources = getResourcePath(*plat.system, cfg.ResourcesDir);
  if (!resources) {
    logging::error("Could not get resource path: ", resources.error().message());
    return startFailed("could not find the resource folder: " + resources.error().message());
  }
  auto lang = locale::Detect();
  auto localizer = i18nutil::LoadLocalizer(*resources, lang.base);
  if (!localizer) {
    stdlog::printf("Error while loading ru.yaml: %v", localizer.error());
    return 1;
  }
  i18nutil::SetLocalizer(*localizer);

  // 7. The local service (loopback, mutually authenticated on the token the
  // client makes and hands to the service it starts).
  auto configDir = plat.system->userConfigDir();
  if (!configDir) return startFailed("no configuration folder: " + configDir.error().message());
  auto serviceToken = grpcclient::ensureClientToken(*configDir);
  if (!serviceToken) return startFailed("no service token: " + serviceToken.error().message());
  auto service = grpcclient::connectLocalService(
      cfg.ServicePort, grpcclient::localServiceTokenFiles(*configDir, start.serviceTokenFolder));
  if (!service) {
    logging::error("Failed to connect to gRPC server:", service.error());
    return startFailed("cannot reach the local service: " + service.error().message());
  }
  struct CloseService {
    grpcclient::ServiceClient* s;
    ~CloseService() { s->close(); }
  } closeService{service->get()};

  // 9. The user.
  auto user = plat.system->userName();
  if (!user) logging::fatalf("Ошибка при получении пользователя: %v", user.error());

  // 10. The application and its preference store.
  QApplication app(start.argc, start.argv);
  QApplication::setApplicationName(kAppName);
  QApplication::setApplicationVersion(kVersion);
  QApplication::setDesktopFileName(kAppId);
  // Hidden in the tray is not quitting; only the tray's exit ends the loop.
  QApplication::setQuitOnLastWindowClosed(false);
  gui::SetTheme(app, std::make_shared<gui::VelmoraTheme>());
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
  auto prefs = preferences::PreferenceStore::openOrEmpty(preferences::preferencesFolder(*configDir, kAppId));

  // 11. The device token of the older application.
  if (prefs->getString("Token").empty()) {
    velmoraserver::GetTokenRequest req;
    req.set_owner(*user);
    req.set_preferencespath(preferences::preferencesFolder(*configDir, preferences::kOldAppId));
    if (std::string token = oldToken(**service, req); !token.empty()) {
      prefs->setString("Token", token);
      if (auto r = (*service)->DeleteOldPrefs(Context::background(), req); !r) {
        logging::warning("Failed to delete old preferences:", r.error());
      }
      prefs = preferences::PreferenceStore::openOrEmpty(preferences::preferencesFolder(*configDir, kAppId));
    }
  }

  // 12. Settings.
  settings::VelmoraSettings settings;
  settings.Title = i18nutil::T("settings");
  settings.Preferences = prefs;
  settings.GeneratePacFile = vpnmanager::generatePacFileContent;
  settings.System = plat.system;
  settings.StoragePassphrase = cfg.SettingsPassphrase;
  settings.LoadPreferences();

  auto systemProxy = platform::makeNativeSystemProxy();
  client::CoreOptions opts;
  opts.platform = plat;
  opts.systemProxy = systemProxy;
  opts.service = *service;
  opts.serviceToken = *serviceToken;
  client::applyDeployment(opts, cfg);
  opts.iconDir = (fs::path(*resources) / "assets" / "icons").string();

  QWidget window;
  client::UiHooks hooks;
  hooks.post = [](std::function<void()> fn) { gui::postToUI(std::move(fn)); };
  hooks.showInfo = gui::ShowInfo;
  hooks.showWindow = [&window] {
    window.show();
    window.raise();
    window.activateWindow();
  };
  hooks.quit = [] { QApplication::quit(); };
  client::ClientCore core(settings, std::move(opts), hooks);

  // 13. The clean-up also runs when a signal ends the client.
  signalTask.setCleanup([&core] { core.cleanAll(); });
  core.startInfoTask();

  // 14.-17. Mesh link and keeper, backend selection, health poller.
  core.startMesh();
  core.startBackend();
  core.startHealthPoller();

  // 18.-20. The window.
  window.setObjectName(QStringLiteral("mainWindow"));
  window.setWindowTitle(QStringLiteral("Velmora"));
  window.resize(350, 800);
  auto ui = gui::NewVelmoraUIv2({.settings = settings,
                                 .actions = core.actions(),
                                 .servers = [&core] { return vpnmanager::Records(core.book.list()); },
                                 .connected = [&core](int id) { return core.book.connected(id); },
                                 .version = kVersion,
                                 .links = {cfg.SignInBotUrl, cfg.DomainCollectionHelpUrl},
                                 .window = &window});
  core.attachView(*ui);
  core.startStopTask();
  auto* box = new QVBoxLayout(&window);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(ui->MainContent);

  // 21.-22. Tray and close handler.
  gui::QtTray tray(core.tray());
  tray.setTray();
  CloseToTray closeToTray(window, core);
  window.installEventFilter(&closeToTray);

  // 23.-26. Tasks, the window, the controller.
  core.startTasks();
  window.show();
  core.windowShown();
  setShowWindow([&core, &hooks] {
    hooks.post([&core, &hooks] {
      hooks.showWindow();
      core.windowShown();
    });
  });
  core.startController();

  // 27. The GUI loop, until the tray's exit.
  int rc = app.exec();

  // 28. Clean-up in reverse order.
  setShowWindow(nullptr);
  signalTask.setCleanup(nullptr);
  core.cleanAll();
  (*service)->close();
  core.shutdown();
  window.removeEventFilter(&closeToTray);
  return rc;
}

}  // namespace velmora::app
