/*
 * Builds the proxy and routing settings: the system-proxy and all-traffic boxes, a group with one
 * row per domain collection, a reusable edit window, and a search for collections to import. The
 * boxes write the settings under settings.Mu, save the preferences, and tell the controller only
 * while the proxy runs. Rows are made only by UpdateDomainCollectionCheckGroup, which sorts the
 * shared list and rebuilds every row, so each toggle, edit, delete and import ends by calling it.
 * Bound boxes follow their settings through listeners that post to the UI thread and are removed
 * in the destructor; search replies carry a generation so only the latest one fills the results.
 */
#include "gui/settings_panel.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "base/log.h"
#include "gui/buttons.h"
#include "gui/info_window.h"
#include "gui/text_objects.h"
#include "gui/theme.h"
#include "gui/ui_thread.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

QIcon icon(const char* name) {
  return CurrentTheme()->Icon(QString::fromLatin1(name));
}

// A sunken horizontal line between the system-proxy part and the routing rules.
QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Deletes every item of a layout; widgets go later, as one of them may be
// the sender of the signal being handled.
void clearLayout(QLayout* layout) {
  // Taking item 0 until none is left empties the layout; hiding makes each widget vanish now,
  // before its deferred deletion.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    if (QLayout* l = item->layout()) clearLayout(l);
    delete item;
  }
}

// A row of the collection group: its check box and toolbar, or nulls for
// anything else.
std::pair<QCheckBox*, QToolBar*> rowParts(QWidget* row) {
  QLayout* l = row ? row->layout() : nullptr;
  // makeRow lays a row out as box, spacer, toolbar, so the parts sit at indexes 0 and 2; any other
  // shape gives nulls.
  if (!l || l->count() <= 2) return {nullptr, nullptr};
  auto* box = qobject_cast<QCheckBox*>(l->itemAt(0)->widget());
  auto* bar = qobject_cast<QToolBar*>(l->itemAt(2)->widget());
  if (!box || !bar) return {nullptr, nullptr};
  return {box, bar};
}

}  // namespace

SettingsUI::SettingsUI(settings::VelmoraSettings& settings, UserActions& actions, std::string collectionHelpUrl)
    : AppSettings(settings), actions_(actions) {
  // The proxy boxes and the empty group.
  bool allTraffic, systemProxy;
  {
    // Both flags are read once under the lock, and setChecked runs before the connects below, so
    // building fires neither handler.
    std::lock_guard lk(settings.Mu);
    allTraffic = settings.AllTraficThroughProxy;
    systemProxy = settings.EnableSystemProxy;
  }
  AllTraficThroughProxy = new QCheckBox(TQ("proxyAllTraffic"));
  AllTraficThroughProxy->setObjectName(QStringLiteral("allTraffic"));
  AllTraficThroughProxy->setChecked(allTraffic);
  SetupSystemProxy = new QCheckBox(TQ("setupSystemProxy"));
  SetupSystemProxy->setObjectName(QStringLiteral("systemProxy"));
  SetupSystemProxy->setChecked(systemProxy);
  // Turning all traffic through the proxy disables the collection rows and hides their toolbars;
  // turning it off brings them back.
  connect(AllTraficThroughProxy, &QCheckBox::toggled, this, [this](bool v) {
    {
      std::lock_guard lk(AppSettings.Mu);
      AppSettings.AllTraficThroughProxy = v;
    }
    setRowsEnabled(!v);
    if (AppSettings.ProxyIsRunning) actions_.ProxySettingsChanged();
    AppSettings.SavePreferences();
  });
  connect(SetupSystemProxy, &QCheckBox::toggled, this, [this](bool v) {
    {
      std::lock_guard lk(AppSettings.Mu);
      AppSettings.EnableSystemProxy = v;
    }
    // DomainCollectorUI is created further down, but this handler only runs on a later toggle,
    // after it exists.
    DomainCollectorUI->UpdateStatus();
    AppSettings.SavePreferences();
    if (AppSettings.ProxyIsRunning) actions_.ProxySettingsChanged();
  });
  DomainCollectionCheckGroup = new QWidget;
  DomainCollectionCheckGroup->setObjectName(QStringLiteral("collections"));
  auto* groupBox = new QVBoxLayout(DomainCollectionCheckGroup);
  groupBox->setContentsMargins(0, 0, 0, 0);

  // The collector gets a callback to rebuild the group whenever it changes the collections.
  DomainCollectorUI =
      std::make_unique<gui::DomainCollectorUI>(settings, [this] { UpdateDomainCollectionCheckGroup(); },
                                              std::move(collectionHelpUrl));

  // The edit window, reused for every edit.
  EditCollectionWindow = new QWidget(nullptr, Qt::Window);
  EditCollectionWindow->setObjectName(QStringLiteral("editCollection"));
  EditCollectionWindow->setWindowTitle(TQ("editingCollection"));
  EditCollectionWindow->setFixedSize(500, 400);
  new QVBoxLayout(EditCollectionWindow);

  // Search.
  SearchEntry = new QLineEdit;
  SearchEntry->setObjectName(QStringLiteral("searchEntry"));
  SearchEntry->setPlaceholderText(TQ("inputServiceName"));
  SearchEntry->setMinimumWidth(200);
  SearchBtn = NewSearchButton();
  SearchResults = new QWidget;
  SearchResults->setObjectName(QStringLiteral("searchResults"));
  auto* resultsBox = new QVBoxLayout(SearchResults);
  resultsBox->setContentsMargins(0, 0, 0, 0);
  // The button and Enter in the entry both start the same search.
  connect(SearchBtn, &QPushButton::clicked, this, [this] { search(); });
  connect(SearchEntry, &QLineEdit::returnPressed, this, [this] { search(); });

  // The bound boxes.
  ExcludeRuCidr = new QCheckBox(TQ("excludeRuServices"));
  ExcludeRuCidr->setObjectName(QStringLiteral("excludeRuCidr"));
  IgnoreYgg = new QCheckBox(TQ("ignoreMeshApi"));
  IgnoreYgg->setObjectName(QStringLiteral("ignoreYgg"));
  IgnoreYggNotLogin = new QCheckBox(TQ("ignoreMeshApi"));
  IgnoreYggNotLogin->setObjectName(QStringLiteral("ignoreYggNotLogin"));
  bind(ExcludeRuCidr, settings.ExcludeRuCidr);
  bind(IgnoreYgg, settings.IgnoreYgg);
  // Both boxes share one setting, so a toggle in either reaches the other through its listener.
  bind(IgnoreYggNotLogin, settings.IgnoreYgg);

  // The proxy settings block.
  BottomSettings = new QWidget;
  BottomSettings->setObjectName(QStringLiteral("bottomSettings"));
  auto* scrolled = new QWidget;
  auto* scrolledBox = new QVBoxLayout(scrolled);
  scrolledBox->addWidget(DomainCollectionCheckGroup);
  scrolledBox->addLayout(hbox({DomainCollectorUI->OpenBtn, spacer, DomainCollectorUI->HelpBtn}));
  scrolledBox->addWidget(smallTextLabel(TQ("domainCollectionSearch")));
  scrolledBox->addLayout(hbox({SearchEntry, SearchBtn}));
  scrolledBox->addWidget(SearchResults);
  scrolledBox->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(scrolled);
  scroll->setWidgetResizable(true);
  scroll->setMinimumHeight(300);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* bottom = new QVBoxLayout(BottomSettings);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->addWidget(smallTextLabel(TQ("systemProxySettings")));
  bottom->addWidget(withWrappedText(SetupSystemProxy));
  bottom->addWidget(separator());
  bottom->addWidget(smallTextLabel(TQ("trafficRoutingRules")));
  bottom->addWidget(withWrappedText(AllTraficThroughProxy));
  bottom->addWidget(scroll, 1);

  for (QWidget* w : std::initializer_list<QWidget*>{BottomSettings, ExcludeRuCidr, IgnoreYgg, IgnoreYggNotLogin}) {
    // These are the widgets the main window may place; the destructor deletes those still without
    // a parent.
    placeable_.emplace_back(w);
  }
  // Fills the group once so the panel starts with the current collections.
  UpdateDomainCollectionCheckGroup();
}

SettingsUI::~SettingsUI() {
  // Listeners go first so the settings hold no callbacks into this panel's boxes.
  for (auto [binding, id] : listeners_) binding->removeListener(id);
  DomainCollectorUI.reset();
  delete EditCollectionWindow;
  // What the main window never placed is still ours.
  for (auto& w : placeable_) {
    if (w && !w->parent()) delete w.data();
  }
}

// Box to setting runs through toggled, setting to box through a posted setChecked. The echo stops
// because setChecked with the box's current state emits no toggled.
void SettingsUI::bind(QCheckBox* box, settings::Observable<bool>& binding) {
  box->setChecked(binding.get());
  // `this` as context ends the connection with the panel; the setting is captured by reference.
  connect(box, &QCheckBox::toggled, this, [&binding](bool v) { binding.set(v); });
  QPointer<QCheckBox> target(box);
  auto id = binding.addListener([target](bool v) {
    postToUI([target, v] {
      if (target) target->setChecked(v);
    });
  });
  listeners_.emplace_back(&binding, id);
}

// Only widget items count; spacers and nested layouts are skipped.
std::vector<QWidget*> SettingsUI::rows() const {
  std::vector<QWidget*> out;
  QLayout* l = DomainCollectionCheckGroup->layout();
  for (int i = 0; i < l->count(); ++i) {
    if (QWidget* w = l->itemAt(i)->widget()) out.push_back(w);
  }
  return out;
}

void SettingsUI::UpdateDomainCollectionCheckGroup() {
  // Old rows are hidden and queued for deletion before the new ones are added.
  clearLayout(DomainCollectionCheckGroup->layout());
  std::vector<settings::VelmoraSettings::DomainCollectionRef> order;
  bool allTraffic;
  {
    std::lock_guard lk(AppSettings.Mu);
    auto& list = AppSettings.DomainCollections;
    // Null collections are dropped from the shared list itself, not just from this view.
    std::erase(list, nullptr);
    // Sorted in place: enabled first, then by name ignoring case, stable for ties; e.g. disabled
    // "b", enabled "A", enabled "c" become A, c, b.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a->Enabled != b->Enabled) return a->Enabled;
      return QString::fromStdString(a->Name).toLower() < QString::fromStdString(b->Name).toLower();
    });
    // A copy of the references lets the rows be built after the lock is released, as makeRow takes
    // the same lock.
    order = list;
    allTraffic = AppSettings.AllTraficThroughProxy;
  }
  for (const auto& c : order) DomainCollectionCheckGroup->layout()->addWidget(makeRow(c));
  // Rows follow the all-traffic box, whichever way they were made.
  setRowsEnabled(!allTraffic);
}

QWidget* SettingsUI::makeRow(const settings::VelmoraSettings::DomainCollectionRef& c) {
  std::string name;
  bool enabled;
  std::string domains;
  {
    // Name, state and domains are copied under the lock so the widgets are built without holding
    // it.
    std::lock_guard lk(AppSettings.Mu);
    name = c->Name;
    enabled = c->Enabled;
    domains = c->DomainsString();
  }
  auto* row = new QWidget;
  row->setObjectName(QString::fromStdString(name));
  auto* box = new QCheckBox(QString::fromStdString(name));
  box->setChecked(enabled);  // before the action: building fires nothing
  // The entry lives hidden in its row until editCollection moves it into the edit page.
  auto* entry = NewEntryProxyDomains(QString::fromStdString(domains), {});
  entry->setParent(row);
  entry->hide();
  auto* bar = new QToolBar;
  bar->setIconSize(QSize(16, 16));
  auto* edit = bar->addAction(icon("documentCreate"), {});
  edit->setObjectName(QStringLiteral("edit"));
  auto* del = bar->addAction(icon("delete"), {});
  del->setObjectName(QStringLiteral("delete"));
  auto* layout = hbox({box, spacer, bar});
  layout->setContentsMargins(0, 0, 0, 0);
  row->setLayout(layout);

  // Weak so a row does not keep a removed collection alive; if it is gone, the toggle still saves
  // and rebuilds.
  std::weak_ptr<model::DomainCollection> weak = c;
  connect(box, &QCheckBox::toggled, this, [this, weak](bool v) {
    if (auto col = weak.lock()) {
      std::lock_guard lk(AppSettings.Mu);
      col->Enabled = v;
    }
    AppSettings.SavePreferences();
    // Rebuilding inside the box's own toggled handler works because clearLayout only defers the
    // box's deletion.
    UpdateDomainCollectionCheckGroup();
  });
  QPointer<DomainEntry> entryRef(entry);
  QPointer<QWidget> rowRef(row);
  // QPointers because a rebuild may delete the row and entry before the edit action fires.
  connect(edit, &QAction::triggered, this, [this, name, entryRef, rowRef] {
    if (entryRef) editCollection(name, entryRef, rowRef);
  });
  connect(del, &QAction::triggered, this, [this, name] { deleteCollection(name); });
  return row;
}

void SettingsUI::editCollection(const std::string& name, DomainEntry* entry, QWidget* row) {
  // An unknown name opens nothing.
  if (!AppSettings.GetCollectionByName(name)) return;
  // The entry shown by the previous edit goes back to its row, if the row
  // is still there; otherwise it leaves with the old page.
  if (editingEntry_ && editingRow_ && editingEntry_ != entry) {
    editingEntry_->setParent(editingRow_);
    editingEntry_->hide();
  }
  if (editPage_) {
    // The entry is lifted off the old page before that page is deleted, so editing the same
    // collection twice keeps its entry: it leaves the old page and goes onto the new one.
    if (entry->parent() && editPage_->isAncestorOf(entry)) entry->setParent(nullptr);
    editPage_->deleteLater();
  }
  editingEntry_ = entry;
  editingRow_ = row;

  QString title = TQ("editCollection", {{"Name", name}});
  auto* heading = boldTextLabel(title);
  auto* save = new QPushButton(icon("confirm"), TQ("save"));
  save->setObjectName(QStringLiteral("save"));
  // Save starts enabled only when the entry reports no validation error.
  save->setEnabled(entry->validationError().isEmpty());
  // The form refuses to submit while a line is not a domain.
  connect(entry, &DomainEntry::validationChanged, save, &QPushButton::setEnabled);
  editPage_ = new QWidget;
  auto* box = new QVBoxLayout(editPage_);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(heading);
  box->addWidget(entry, 1);
  box->addLayout(hbox({spacer, save}));
  entry->show();
  EditCollectionWindow->layout()->addWidget(editPage_);
  EditCollectionWindow->setWindowTitle(title);

  QPointer<DomainEntry> entryRef(entry);
  connect(save, &QPushButton::clicked, this, [this, name, entryRef] {
    if (!entryRef) return;
    std::string text = entryRef->Text();
    // An empty list shows an error dialog and saves nothing.
    if (text.empty()) {
      ShowInfo(i18nutil::T("error"), i18nutil::T("domainListIsEmpty"));
      return;
    }
    // The collection is looked up again by name, as it may have been removed while the window was
    // open.
    if (auto c = AppSettings.GetCollectionByName(name)) {
      std::lock_guard lk(AppSettings.Mu);
      c->AddDomainsFromStrig(text);
    }
    AppSettings.SavePreferences();
    EditCollectionWindow->hide();
    UpdateDomainCollectionCheckGroup();
  });
  EditCollectionWindow->show();
  EditCollectionWindow->raise();
}

void SettingsUI::deleteCollection(const std::string& name) {
  // A yes removes the collection by name and rebuilds the rows; no leaves everything as it was.
  auto* box = ShowConfirm(nullptr, TQ("deleteCollection"), TQ("deleteCollectionConfirm", {{"Name", name}}),
                          [this, name](bool yes) {
                            if (!yes) return;
                            AppSettings.RemoveDomainCollection(name);
                            UpdateDomainCollectionCheckGroup();
                          });
  box->resize(300, 200);
}

// Widgets that are not rows are skipped; disabled rows also hide their toolbars, so edit and
// delete are out of reach.
void SettingsUI::setRowsEnabled(bool enabled) {
  for (QWidget* row : rows()) {
    auto [box, bar] = rowParts(row);
    if (!box) continue;
    box->setEnabled(enabled);
    bar->setVisible(enabled);
  }
}

void SettingsUI::DisableDomainCollectionCheckGroup() {
  setRowsEnabled(false);
}

void SettingsUI::EnableDomainCollectionCheckGroup() {
  setRowsEnabled(true);
}

void SettingsUI::search() {
  clearLayout(SearchResults->layout());
  // Old results are cleared and the generation bumped even for an empty query, so an older pending
  // reply is then dropped.
  std::uint64_t generation = ++searchGeneration_;
  std::string query = SearchEntry->text().toStdString();
  if (query.empty()) return;
  // Off until the reply for this generation arrives.
  SearchBtn->setEnabled(false);
  // The reply may come after the panel is gone; the QPointer is checked on the UI thread before
  // use.
  QPointer<SettingsUI> self(this);
  actions_.SearchCollections(query, [self, generation](Result<CollectionList> found) {
    postToUI([self, generation, found = std::move(found)]() mutable {
      if (self) self->showResults(generation, std::move(found));
    });
  });
}

void SettingsUI::showResults(std::uint64_t generation, Result<CollectionList> found) {
  // Only the latest search fills the box.
  if (generation != searchGeneration_) return;
  SearchBtn->setEnabled(true);
  // An error is only logged; the results stay empty.
  if (!found) {
    logging::errorf("%v", found.error());
    return;
  }
  for (const auto& c : *found) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString(c.Name));
    auto* add = new QToolButton;
    add->setObjectName(QStringLiteral("import"));
    add->setIcon(icon("arrowUp"));
    add->setAutoRaise(true);
    auto* layout = hbox({add, new QLabel(QString::fromStdString(c.Name)), spacer});
    layout->setContentsMargins(0, 0, 0, 0);
    row->setLayout(layout);
    SearchResults->layout()->addWidget(row);
    // The collection is captured by value; importing adds it, saves, rebuilds the rows, then posts
    // a reset of the collector's entries.
    connect(add, &QToolButton::clicked, this, [this, c] {
      AppSettings.AddDomainCollectionSafe(c);
      AppSettings.SavePreferences();
      UpdateDomainCollectionCheckGroup();
      auto* collector = DomainCollectorUI.get();
      postToUI(collector, [collector] { collector->ResetEntries(); });
    });
  }
}

}  // namespace velmora::gui
