/*
 * Builds and drives the domain-collection window: a name field, a domain list that AddDomain fills
 * while recording, start and stop controls, and a save button. Recording is the shared atomic
 * settings_.CollectDomains, which startStopPressed, UpdateStatus and closed change. Start and Stop
 * mirror that flag in the spinner and button, and updates made from other tasks go through
 * postToUI. Every change to the name or the content runs revalidate, which gates the save button.
 * Saving turns the lines into a collection in the settings, writes the preferences, hides the
 * window and calls collectionsChanged_.
 */
#include "gui/domain_collector.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QVBoxLayout>

#include "base/format.h"
#include "gui/buttons.h"
#include "gui/info_window.h"
#include "gui/text_objects.h"
#include "gui/theme.h"
#include "gui/ui_thread.h"
#include "gui/widgets.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {

namespace {

bool collectionExists(const settings::VelmoraSettings& s, const std::string& name) {
  return s.GetCollectionByName(name) != nullptr;
}

}  // namespace

CollectorWindow::CollectorWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

void CollectorWindow::closeEvent(QCloseEvent* event) {
  // The window is reused: closing only hides it.
  event->ignore();
  if (onClose_) onClose_();
}

DomainCollectorUI::DomainCollectorUI(settings::VelmoraSettings& settings, std::function<void()> collectionsChanged,
                                     std::string helpUrl)
    : settings_(settings), collectionsChanged_(std::move(collectionsChanged)) {
  // The close callback captures this, so the window must not outlive this object; the destructor
  // deletes the window first.
  Window = new CollectorWindow([this] { closed(); });
  Window->setObjectName(QStringLiteral("domainCollector"));
  Window->setWindowTitle(TQ("domainCollecting"));
  Window->setFixedSize(700, 500);

  CollectionName = new QLineEdit;
  CollectionName->setObjectName(QStringLiteral("collectionName"));
  CollectionContent = NewEntryProxyDomains({}, TQ("domainsWillBeAdded"));
  CollectionContent->setObjectName(QStringLiteral("collectionContent"));
  OpenBtn = NewCollectDomainsButton();
  HelpBtn = NewDomainCollectionHelpButton(std::move(helpUrl));
  // These QPointer copies become null if the settings panel deletes a placed button, so the
  // destructor never touches a freed one.
  openRef_ = OpenBtn;
  helpRef_ = HelpBtn;
  StopBtn = new QPushButton;
  StopBtn->setObjectName(QStringLiteral("startStop"));
  Spinner = new QProgressBar;
  Spinner->setTextVisible(false);
  Spinner->setMaximumHeight(8);
  Status = new QLabel;
  Status->setObjectName(QStringLiteral("collectorStatus"));
  Status->setWordWrap(true);
  NameError = smallTextLabel({});
  NameError->setObjectName(QStringLiteral("nameError"));
  {
    QPalette p = NameError->palette();
    // The error colour always comes from the Light variant, whatever variant is current.
    p.setColor(QPalette::WindowText, CurrentTheme()->Color("error", ThemeVariant::Light));
    NameError->setPalette(p);
  }
  SaveBtn = new QPushButton(CurrentTheme()->Icon(QStringLiteral("confirm")), TQ("save"));
  SaveBtn->setObjectName(QStringLiteral("save"));

  auto* heading = new QLabel(TQ("createDomainCollection"));
  QFont hf = heading->font();
  hf.setBold(true);
  heading->setFont(hf);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(TQ("collectionName"), vbox({CollectionName, NameError}));
  form->addRow(TQ("domains"), CollectionContent);
  form->addRow(QString(), vbox({Spinner, StopBtn}));
  auto* box = new QVBoxLayout(Window);
  box->addWidget(heading);
  box->addLayout(form, 1);
  box->addLayout(hbox({spacer, SaveBtn}));
  box->addWidget(Status);

  connect(OpenBtn, &QPushButton::clicked, this, [this] { openPressed(); });
  connect(StopBtn, &QPushButton::clicked, this, [this] { startStopPressed(); });
  connect(SaveBtn, &QPushButton::clicked, this, [this] { savePressed(); });
  connect(CollectionName, &QLineEdit::textChanged, this, [this] { revalidate(); });
  connect(CollectionContent, &DomainEntry::validationChanged, this, [this] { revalidate(); });

  // Stop shows the idle spinner and the start label. revalidate then disables Save while the name
  // is still empty.
  Stop();
  revalidate();
  Status->setText(TQ("domainCollectionStateProxyOff"));
}

DomainCollectorUI::~DomainCollectorUI() {
  delete Window;
  // Buttons the panel never placed are still ours.
  for (auto& b : {openRef_, helpRef_}) {
    if (b && !b->parent()) delete b.data();
  }
}

void DomainCollectorUI::Start() {
  // A 0..0 range switches the bar to its busy animation. Stop restores 0..1 at value 0 to show it
  // idle.
  Spinner->setRange(0, 0);
  StopBtn->setIcon(CurrentTheme()->Icon(QStringLiteral("mediaStop")));
  StopBtn->setText(TQ("stopDomainCollection"));
}

void DomainCollectorUI::Stop() {
  Spinner->setRange(0, 1);
  Spinner->setValue(0);
  StopBtn->setIcon(CurrentTheme()->Icon(QStringLiteral("mediaPlay")));
  StopBtn->setText(TQ("startDomainCollection"));
}

void DomainCollectorUI::ResetEntries() {
  CollectionContent->SetText({});
  CollectionName->setText({});
}

void DomainCollectorUI::AddDomain(const std::string& domain) {
  CollectionContent->moveCursor(QTextCursor::End);
  // Each domain is appended on its own line at the end, wherever the user left the cursor. The
  // text change then revalidates the entry.
  CollectionContent->insertPlainText(QString::fromStdString(sformat("%v\n", domain)));
}

void DomainCollectorUI::UpdateStatus() {
  QString text;
  if (settings_.ProxyIsRunning) {
    int port;
    bool system;
    {
      // Port and mode are read together under the settings mutex, so the message pairs a port with
      // the mode that goes with it.
      std::lock_guard lk(settings_.Mu);
      port = settings_.Port;
      system = settings_.EnableSystemProxy;
    }
    text = TQ(system ? "domainCollectionStateDefaultProxyOn" : "domainCollectionStateNoDefaultProxyOn",
              {{"Port", port}});
  } else {
    // exchange(false) clears the flag and returns whether it was set, so Stop is posted only when
    // a recording outlived its proxy. The weak pointer to alive_ makes posts that arrive after
    // destruction do nothing.
    if (settings_.CollectDomains->exchange(false)) postToUI(std::weak_ptr<void>(alive_), [this] { Stop(); });
    text = TQ("domainCollectionStateProxyOff");
  }
  postToUI(std::weak_ptr<void>(alive_), [this, text] { Status->setText(text); });
}

QString DomainCollectorUI::validateName(const QString& name) const {
  if (name.isEmpty()) return QStringLiteral("enter collection name");
  if (collectionExists(settings_, name.toStdString())) {
    return QString::fromStdString(sformat("collection with name %v already exists", name.toStdString()));
  }
  return {};
}

void DomainCollectorUI::revalidate() {
  QString err = validateName(CollectionName->text());
  NameError->setText(err);
  NameError->setVisible(!err.isEmpty());
  // Save needs a valid name and a domain list with no bad line. An empty list passes here and is
  // refused later by savePressed.
  SaveBtn->setEnabled(err.isEmpty() && CollectionContent->validationError().isEmpty());
}

void DomainCollectorUI::openPressed() {
  if (!settings_.ProxyIsRunning) {
    ShowInfo(i18nutil::T("error"), i18nutil::T("connectProxyFirst"));
    return;
  }
  // Only an empty name is prefilled, with a suffix one above the number of saved collections; with
  // 2 collections it ends in "-3". If that name is already taken, revalidate flags it.
  if (CollectionName->text().isEmpty()) {
    size_t count;
    {
      std::lock_guard lk(settings_.Mu);
      count = settings_.DomainCollections.size();
    }
    CollectionName->setText(QString::fromStdString(sformat("%s-%v", i18nutil::T("collection"), count + 1)));
  }
  revalidate();
  Window->show();
  Window->raise();
  Window->activateWindow();
}

void DomainCollectorUI::startStopPressed() {
  auto& recording = *settings_.CollectDomains;
  // A press while recording always stops, even if the proxy has stopped meanwhile. Starting needs
  // a running proxy.
  if (recording) {
    recording = false;
    postToUI(this, [this] { Stop(); });
  } else if (settings_.ProxyIsRunning) {
    recording = true;
    postToUI(this, [this] { Start(); });
  } else {
    ShowInfo("Error", "Connect to Proxy first!");
  }
}

void DomainCollectorUI::savePressed() {
  std::string name = CollectionName->text().toStdString();
  std::string content = CollectionContent->Text();
  if (content.empty()) {
    ShowInfo("Error", "No domains collected yet!");
    return;
  }
  // Checks for a duplicate again at press time, against the settings as they are now.
  if (collectionExists(settings_, name)) {
    ShowInfo("Error", sformat("Collection with name %v already exists", name));
    return;
  }
  ShowConfirm(Window, TQ("saveCollection"), TQ("saveCollectionConfirm", {{"Name", name}}),
              [this, name, content](bool yes) {
                if (!yes) return;
                std::vector<std::string> lines;
                // Splitting keeps empty parts, so AddDomain's trailing newline leaves an empty
                // string at the end of lines.
                for (const auto& l : QString::fromStdString(content).split(QLatin1Char('\n'))) {
                  lines.push_back(l.toStdString());
                }
                settings_.AddCurrentDomainCollection(std::make_shared<model::DomainCollection>(
                    model::NewDomainCollectionFromSettings(name, lines, false)));
                // The collection is added before the preferences are written, so the write
                // includes it.
                settings_.SavePreferences();
                Window->hide();
                if (collectionsChanged_) collectionsChanged_();
                postToUI(this, [this] { ResetEntries(); });
              });
}

void DomainCollectorUI::closed() {
  // Closing always ends a recording. A hide after saving leaves the flag as it is.
  settings_.CollectDomains->store(false);
  postToUI(this, [this] { Stop(); });
  Window->hide();
  ResetEntries();
  postToUI(this, [this] { ResetEntries(); });
}

}  // namespace velmora::gui
