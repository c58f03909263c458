#pragma once
// The domain collector: records the domains reached while the "Proxy"
// protocol runs and saves them as a new collection.
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "gui/domain_entry.h"
#include "settings/velmora_settings.h"

namespace velmora::gui {

// The collector's top-level window: closing it runs `onClose` and hides it.
class CollectorWindow : public QWidget {
  Q_OBJECT
public:
  explicit CollectorWindow(std::function<void()> onClose);

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  std::function<void()> onClose_;
};

class DomainCollectorUI : public QObject {
  Q_OBJECT
public:
  // `collectionsChanged` rebuilds the settings panel's collection rows after
  // a save; `helpUrl` is the help article its help button opens. The window
  // is built hidden, the spinner stopped.
  DomainCollectorUI(settings::VelmoraSettings& settings, std::function<void()> collectionsChanged,
                    std::string helpUrl = {});
  ~DomainCollectorUI() override;

  CollectorWindow* Window;
  QLineEdit* CollectionName;
  DomainEntry* CollectionContent;
  // Shown in the settings panel, which owns them once placed.
  QPushButton* OpenBtn;
  QPushButton* HelpBtn;
  QPushButton* StopBtn;
  QProgressBar* Spinner;
  QLabel* Status;
  // The name check's message under the name field, and the form's submit.
  QLabel* NameError;
  QPushButton* SaveBtn;

  // UI thread: spinner and button follow the recording flag.
  void Start();
  void Stop();
  void ResetEntries();
  void AddDomain(const std::string& domain);
  // Any task: refreshes the status line; a recording whose proxy stopped ends.
  void UpdateStatus();

  // The name check: the message for `name`, empty when it passes.
  QString validateName(const QString& name) const;

private:
  void openPressed();
  void startStopPressed();
  void savePressed();
  void closed();
  void revalidate();

  settings::VelmoraSettings& settings_;
  std::function<void()> collectionsChanged_;
  // The buttons while they exist, to delete them if never placed.
  QPointer<QPushButton> openRef_, helpRef_;
  // Work posted from other tasks runs only while the record lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velmora::gui
