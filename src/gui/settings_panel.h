#pragma once
// The settings panel: proxy options, the domain collections with their
// edit and delete actions, the search of published collections, and the
// option boxes the main window shows in its settings accordions.
#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QToolBar>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "gui/domain_collector.h"
#include "gui/domain_entry.h"
#include "gui/view.h"
#include "settings/velmora_settings.h"

namespace velmora::gui {

class SettingsUI : public QObject {
  Q_OBJECT
public:
  // `collectionHelpUrl`: the help article the domain collector links to.
  SettingsUI(settings::VelmoraSettings& settings, UserActions& actions, std::string collectionHelpUrl = {});
  ~SettingsUI() override;

  // Hidden until an edit; closing it only hides it.
  QWidget* EditCollectionWindow;
  settings::VelmoraSettings& AppSettings;
  std::unique_ptr<gui::DomainCollectorUI> DomainCollectorUI;
  // One row per collection: check box, spacer, toolbar (edit, delete).
  QWidget* DomainCollectionCheckGroup;
  // The proxy settings block (body of the window's proxy accordion).
  QWidget* BottomSettings;
  QCheckBox* AllTraficThroughProxy;
  QCheckBox* SetupSystemProxy;
  // Bound to the settings' bindings; placed by the main window.
  QCheckBox* ExcludeRuCidr;
  QCheckBox* IgnoreYgg;
  QCheckBox* IgnoreYggNotLogin;
  QLineEdit* SearchEntry;
  QPushButton* SearchBtn;
  QWidget* SearchResults;

  // Rebuilds the rows from the settings: enabled first, then by lower-cased
  // name. Rows follow the all-traffic box.
  void UpdateDomainCollectionCheckGroup();
  void DisableDomainCollectionCheckGroup();
  void EnableDomainCollectionCheckGroup();

  // The current rows, in order (tests).
  std::vector<QWidget*> rows() const;

private:
  QWidget* makeRow(const settings::VelmoraSettings::DomainCollectionRef& c);
  void editCollection(const std::string& name, DomainEntry* entry, QWidget* row);
  void deleteCollection(const std::string& name);
  void search();
  void showResults(std::uint64_t generation, Result<CollectionList> found);
  void setRowsEnabled(bool enabled);
  void bind(QCheckBox* box, settings::Observable<bool>& binding);

  UserActions& actions_;
  QPointer<DomainEntry> editingEntry_;
  QPointer<QWidget> editingRow_;
  QWidget* editPage_ = nullptr;
  // Widgets the main window may own by now; deleted here if never placed.
  std::vector<QPointer<QWidget>> placeable_;
  std::uint64_t searchGeneration_ = 0;
  std::vector<std::pair<settings::Observable<bool>*, std::uint64_t>> listeners_;
};

}  // namespace velmora::gui
