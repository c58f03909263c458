#pragma once
// Shared pieces of the window tests: settings in a private folder, servers,
// a recording action sink, and ways to find and answer dialogs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gui/view.h"
#include "i18nutil/i18n.h"
#include "model/vpnserver.h"
#include "settings/settings_test_util.h"
#include "settings/velmora_settings.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace velmora::gui::testing {

// A private runtime folder for Qt (XDG_RUNTIME_DIR) for the whole test
// program, and English texts for T().
class TestEnvironment {
public:
  TestEnvironment() {
    runtime_ = (std::filesystem::temp_directory_path() / "velmora-gui-test-XXXXXX").string();
    ok_ = mkdtemp(runtime_.data()) != nullptr;
    if (!ok_) return;
    chmod(runtime_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    auto l = i18nutil::LoadLocalizer(VELMORA_RESOURCES_DIR, "en");
    ok_ = l.has_value();
    if (ok_) i18nutil::SetLocalizer(*l);
  }
  ~TestEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }
  bool ok() const { return ok_; }

private:
  std::string runtime_;
  bool ok_ = false;
};

// Runs the event loop (deferred deletes included) until `done` holds or five
// seconds pass.
inline bool waitUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(5000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Lets posted work run.
inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Messages of the information windows now open.
inline std::vector<std::string> infoMessages() {
  settle();
  std::vector<std::string> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != "infoWindow" || !w->isVisible()) continue;
    if (auto* m = w->findChild<QLabel*>("infoMessage")) out.push_back(m->text().toStdString());
  }
  return out;
}

inline QMessageBox* openConfirm() {
  settle();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->objectName() == "confirmDialog" && box->isVisible()) return box;
  }
  return nullptr;
}

// Answers the open confirmation; false when none is open.
inline bool answerConfirm(bool yes) {
  QMessageBox* box = openConfirm();
  if (!box) return false;
  box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
  settle();
  return true;
}

// Closes every information window and dialog a test left open.
inline void closeTransientWindows() {
  settle();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "infoWindow" || w->objectName() == "confirmDialog") w->close();
  }
  settle();
}

inline std::shared_ptr<model::Vpnserver> server(int id, const std::string& name, bool vless) {
  auto s = std::make_shared<model::Vpnserver>();
  s->Id = id;
  s->Flag = "🏳";
  s->Name = name;
  if (vless) s->Vless = std::make_shared<model::EngineConfig>();
  return s;
}

class MockActions : public UserActions {
public:
  MOCK_METHOD(void, ServerSelected, (int), (override));
  MOCK_METHOD(void, StopPressed, (), (override));
  MOCK_METHOD(void, LoginPressed, (), (override));
  MOCK_METHOD(void, LogoutConfirmed, (), (override));
  MOCK_METHOD(void, RefreshPressed, (), (override));
  MOCK_METHOD(void, ReconnectPressed, (), (override));
  MOCK_METHOD(void, ProtocolChanged, (const std::string&), (override));
  MOCK_METHOD(void, ProxySettingsChanged, (), (override));
  MOCK_METHOD(void, SearchCollections, (const std::string&, std::function<void(Result<CollectionList>)>),
              (override));
  MOCK_METHOD(void, OpenApp, (), (override));
  MOCK_METHOD(void, TrayDisconnect, (), (override));
  MOCK_METHOD(void, TrayServerChosen, (const std::string&, int), (override));
  MOCK_METHOD(void, Quit, (), (override));
};

// Settings saved to a private folder, with a fake system.
struct SettingsFixture {
  velmora::testing::TempConfigDir dir;
  std::unique_ptr<settings::VelmoraSettings> settings = make();

  std::unique_ptr<settings::VelmoraSettings> make() {
    auto s = std::make_unique<settings::VelmoraSettings>();
    s->System = velmora::testing::fakeSystem(dir.path.string());
    s->Preferences = preferences::PreferenceStore::inMemory();
    s->StoragePassphrase = velmora::testing::kTestPassphrase;
    return s;
  }
  // What a fresh start would read back from the settings file.
  std::unique_ptr<settings::VelmoraSettings> reloaded() {
    auto s = make();
    EXPECT_TRUE(s->loadFromStorage());
    return s;
  }
  void addCollection(const std::string& name, bool enabled,
                     std::vector<std::string> domains = {"a.example"}) {
    auto c = std::make_shared<model::DomainCollection>();
    c->Name = name;
    c->Enabled = enabled;
    c->Domains = std::move(domains);
    settings->DomainCollections.push_back(c);
  }
};

}  // namespace velmora::gui::testing
