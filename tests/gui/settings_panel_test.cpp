/*
 * Tests the settings panel (SettingsUI) against fixture-backed settings and a mocked action
 * interface. Each test adds collections and sets flags through the fixture, calls build() to
 * create the panel and show it inside a host widget, then drives the widgets. It checks both the
 * visible rows and the values read back through sf.reloaded(). Search and binding tests do work on
 * other threads and poll with waitUntil until the panel catches up.
 */
#include "gui/settings_panel.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <thread>

#include "gui/gui_test_util.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {
namespace {

using testing::infoMessages;
using testing::MockActions;
using testing::settle;
using ::testing::_;
using ::testing::NiceMock;

class SettingsPanelTest : public ::testing::Test {
protected:
  testing::SettingsFixture sf;
  // Alias for the fixture's settings object; tests change it before build() so the panel is
  // created from those values.
  settings::VelmoraSettings& s = *sf.settings;
  // NiceMock lets calls without an expectation pass silently; only the EXPECT_CALLs in a test are
  // checked.
  NiceMock<MockActions> actions;
  std::unique_ptr<SettingsUI> panel;
  std::unique_ptr<QWidget> host;

  // Call only after the test has added its collections, since the rows are compared right after it
  // returns; settle() lets queued events run first.
  void build() {
    panel = std::make_unique<SettingsUI>(s, actions);
    host = std::make_unique<QWidget>();
    auto* box = new QVBoxLayout(host.get());
    // The bottom settings area is placed in a shown host so visibility checks such as the
    // toolbar's isVisible() give real answers.
    box->addWidget(panel->BottomSettings);
    host->show();
    settle();
  }
  // The host goes first, then the panel, then any leftover confirm or info windows are closed so
  // none carries into the next test.
  void TearDown() override {
    host.reset();
    panel.reset();
    testing::closeTransientWindows();
  }

  // Row object names in display order, which is what the sort checks compare against.
  std::vector<std::string> rowNames() {
    std::vector<std::string> out;
    for (QWidget* r : panel->rows()) out.push_back(r->objectName().toStdString());
    return out;
  }
  // Returns nullptr when no row carries that name.
  QWidget* rowNamed(const std::string& name) {
    for (QWidget* r : panel->rows()) {
      if (r->objectName().toStdString() == name) return r;
    }
    return nullptr;
  }
  // Looks up a named QAction such as "edit" or "delete" inside one row; nullptr if the row is
  // missing.
  QAction* rowAction(const std::string& name, const char* action) {
    QWidget* r = rowNamed(name);
    return r ? r->findChild<QAction*>(action) : nullptr;
  }
};

TEST_F(SettingsPanelTest, CollectionsListEnabledFirstThenByLowerCasedName) {
  sf.addCollection("b", true);
  sf.addCollection("A", false);
  sf.addCollection("a2", true);
  sf.addCollection("C", false);
  s.AllTraficThroughProxy = false;
  build();
  // Enabled rows come first, then disabled ones, each group ordered by lower-cased name: a2 < b
  // among enabled, and a < c among disabled.
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"a2", "b", "A", "C"}));

  // Ticking a box sorts at once and is saved.
  rowNamed("C")->findChild<QCheckBox*>()->setChecked(true);
  settle();
  // With C now enabled, the enabled group is a2, b, c by lower case, leaving only A in the
  // disabled group.
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"a2", "b", "C", "A"}));
  EXPECT_TRUE(sf.reloaded()->GetCollectionByName("C")->Enabled);
}

TEST_F(SettingsPanelTest, AllTrafficBoxDisablesTheRowsAndReappliesTheProxyOnlyWhileItRuns) {
  sf.addCollection("news", true);
  sf.addCollection("video", false);
  s.AllTraficThroughProxy = false;
  build();
  // A row counts as usable only when its check box is enabled and its toolbar is visible.
  auto rowsUsable = [&] {
    std::vector<bool> out;
    for (QWidget* r : panel->rows()) {
      out.push_back(r->findChild<QCheckBox*>()->isEnabled() && r->findChild<QToolBar*>()->isVisible());
    }
    return out;
  };
  EXPECT_EQ(rowsUsable(), (std::vector<bool>{true, true}));

  // ProxyIsRunning has not been set true yet, so checking the box must not re-apply the proxy.
  EXPECT_CALL(actions, ProxySettingsChanged()).Times(0);
  panel->AllTraficThroughProxy->setChecked(true);
  EXPECT_EQ(rowsUsable(), (std::vector<bool>{false, false}));
  // Rows built again keep following the box.
  panel->UpdateDomainCollectionCheckGroup();
  settle();
  EXPECT_EQ(rowsUsable(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(sf.reloaded()->AllTraficThroughProxy);
  ::testing::Mock::VerifyAndClearExpectations(&actions);

  // Once the proxy runs, each of the two box changes below is expected to call
  // ProxySettingsChanged once.
  s.ProxyIsRunning = true;
  EXPECT_CALL(actions, ProxySettingsChanged()).Times(2);
  panel->AllTraficThroughProxy->setChecked(false);
  EXPECT_EQ(rowsUsable(), (std::vector<bool>{true, true}));
  panel->SetupSystemProxy->setChecked(false);
  EXPECT_FALSE(sf.reloaded()->EnableSystemProxy);
}

TEST_F(SettingsPanelTest, SearchRunsOffTheUIThreadAndImportsUnderAFreeName) {
  sf.addCollection("News", true);
  build();
  EXPECT_CALL(actions, SearchCollections(_, _)).Times(0);
  // Nothing is asserted on the button here beyond the mock seeing no call.
  panel->SearchBtn->click();  // empty text: nothing is asked

  ::testing::Mock::VerifyAndClearExpectations(&actions);
  std::thread searcher;
  EXPECT_CALL(actions, SearchCollections("news", _))
      .WillOnce([&](const std::string&, std::function<void(Result<CollectionList>)> done) {
        model::DomainCollection found;
        found.Name = "News";
        found.Domains = {"news.example"};
        // The result is delivered from a separate thread, so the panel must cope with a callback
        // that does not arrive on the UI thread.
        searcher = std::thread([done, found] { done(CollectionList{found}); });
      });
  panel->SearchEntry->setText("news");
  panel->SearchBtn->click();
  // The button stays disabled while a search is outstanding and is enabled again once results
  // arrive.
  EXPECT_FALSE(panel->SearchBtn->isEnabled());
  searcher.join();
  // Polled, because the results are built only after the cross-thread callback has been handled.
  ASSERT_TRUE(testing::waitUntil([&] { return panel->SearchResults->findChild<QToolButton*>("import"); }));
  EXPECT_TRUE(panel->SearchBtn->isEnabled());

  // Text typed into the collector's name field does not name the import, and it is emptied
  // afterwards.
  panel->DomainCollectorUI->CollectionName->setText("typed");
  auto* import = panel->SearchResults->findChild<QToolButton*>("import");
  import->click();
  import->click();
  settle();
  // "News" already exists, so the first import becomes News-2 and the second News-3.
  for (const char* name : {"News-2", "News-3"}) {
    auto c = sf.reloaded()->GetCollectionByName(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->Domains, std::vector<std::string>{"news.example"});
  }
  EXPECT_TRUE(rowNamed("News-3"));
  EXPECT_TRUE(panel->DomainCollectorUI->CollectionName->text().isEmpty());
}

TEST_F(SettingsPanelTest, FailedSearchShowsNoResults) {
  build();
  EXPECT_CALL(actions, SearchCollections("x", _))
      .WillOnce([](const std::string&, std::function<void(Result<CollectionList>)> done) {
        // The callback runs synchronously inside the mock with an error result.
        done(fail("backend unreachable"));
      });
  panel->SearchEntry->setText("x");
  panel->SearchBtn->click();
  settle();
  EXPECT_EQ(panel->SearchResults->findChildren<QToolButton*>().size(), 0);
  // A failed search shows no info message and simply leaves the results empty.
  EXPECT_TRUE(infoMessages().empty());
  EXPECT_TRUE(panel->SearchBtn->isEnabled());
}

TEST_F(SettingsPanelTest, EditSavesNonEmptyListsAndCloseWithoutSavingKeepsTheStoredOnes) {
  sf.addCollection("news", true, {"a.example", "b.example"});
  build();
  rowAction("news", "edit")->trigger();
  settle();
  auto* window = panel->EditCollectionWindow;
  ASSERT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), QString::fromStdString(i18nutil::T("editCollection", {{"Name", "news"}})));
  auto* entry = window->findChild<DomainEntry*>();
  auto* save = window->findChild<QPushButton*>("save");
  ASSERT_TRUE(entry && save);
  // Stored domains are shown one per line.
  EXPECT_EQ(entry->Text(), "a.example\nb.example");

  entry->SetText("bad..name");
  EXPECT_FALSE(save->isEnabled()) << "an invalid line blocks the form";
  entry->SetText("");
  save->click();
  // An empty list is refused with an info message and the window stays open.
  EXPECT_EQ(infoMessages(), std::vector<std::string>{i18nutil::T("domainListIsEmpty")});
  EXPECT_TRUE(window->isVisible());
  // Closes the info message before the next step.
  testing::closeTransientWindows();

  entry->SetText("c.example");
  window->close();
  // Closing without saving leaves the stored list unchanged.
  EXPECT_EQ(s.GetCollectionByName("news")->Domains, (std::vector<std::string>{"a.example", "b.example"}));
  rowAction("news", "edit")->trigger();
  settle();
  // Reopening shows the unsaved edit, not the stored domains.
  EXPECT_EQ(window->findChild<DomainEntry*>()->Text(), "c.example") << "the entry keeps the edit";

  entry = window->findChild<DomainEntry*>();
  // Blank lines are dropped on save: the stored list becomes c.example and d.example.
  entry->SetText("c.example\n\nd.example\n");
  window->findChild<QPushButton*>("save")->click();
  settle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(sf.reloaded()->GetCollectionByName("news")->Domains,
            (std::vector<std::string>{"c.example", "d.example"}));
}

TEST_F(SettingsPanelTest, DeleteAsksAndRemovesOnlyOnYes) {
  sf.addCollection("news", true);
  sf.addCollection("video", true);
  build();
  rowAction("news", "delete")->trigger();
  auto* box = testing::openConfirm();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), QString::fromStdString(i18nutil::T("deleteCollectionConfirm", {{"Name", "news"}})));
  // Answering No keeps both rows.
  ASSERT_TRUE(testing::answerConfirm(false));
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"news", "video"}));

  rowAction("news", "delete")->trigger();
  ASSERT_TRUE(testing::answerConfirm(true));
  EXPECT_EQ(rowNames(), std::vector<std::string>{"video"});
  EXPECT_FALSE(sf.reloaded()->GetCollectionByName("news"));
}

TEST_F(SettingsPanelTest, BoundBoxesFollowTheSettingsBindingBothWays) {
  build();
  panel->IgnoreYgg->setChecked(true);
  // Checking the box writes straight through to the bound setting.
  EXPECT_TRUE(s.IgnoreYgg.get());
  settle();
  // The dependent box follows after settle().
  EXPECT_TRUE(panel->IgnoreYggNotLogin->isChecked());
  // A change made on another thread reaches the box only later, hence the polling.
  std::thread([&] { s.ExcludeRuCidr.set(true); }).join();
  EXPECT_TRUE(testing::waitUntil([&] { return panel->ExcludeRuCidr->isChecked(); }));
}

}  // namespace
}  // namespace velmora::gui
