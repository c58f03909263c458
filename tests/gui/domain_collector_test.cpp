/*
 * Tests DomainCollectorUI, the window that records domains seen through the proxy and saves them
 * as a collection in the settings. Recording and opening the window both depend on ProxyIsRunning,
 * and recording is reflected in the CollectDomains setting and the stop button's text. Names are
 * checked against existing collections as they are typed. Saving asks for confirmation, writes the
 * collection, and calls the rebuild callback. Each test destroys the UI and closes any message
 * boxes it left open.
 */
#include "gui/domain_collector.h"

#include "gui/gui_test_util.h"
#include "gui/settings_panel.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {
namespace {

using testing::infoMessages;
using testing::settle;

// rebuilt counts calls to the callback passed to DomainCollectorUI; one successful save must call
// it exactly once.
class DomainCollectorTest : public ::testing::Test {
protected:
  testing::SettingsFixture sf;
  settings::VelmoraSettings& s = *sf.settings;
  int rebuilt = 0;
  std::unique_ptr<DomainCollectorUI> c;

  void SetUp() override { c = std::make_unique<DomainCollectorUI>(s, [this] { ++rebuilt; }); }
  void TearDown() override {
    c.reset();
    testing::closeTransientWindows();
  }
  bool recording() const { return *s.CollectDomains; }
  std::string buttonText() const { return c->StopBtn->text().toStdString(); }
  // The proxy must be marked running before the click, or recording will not start.
  void startRecording() {
    s.ProxyIsRunning = true;
    c->StopBtn->click();
    settle();
    ASSERT_TRUE(recording());
  }
};

TEST_F(DomainCollectorTest, CreateButtonNeedsTheProxyAndProposesTheNextName) {
  c->OpenBtn->click();
  // Without a running proxy, the click only shows an info message and the window stays hidden.
  EXPECT_EQ(infoMessages(), std::vector<std::string>{i18nutil::T("connectProxyFirst")});
  EXPECT_FALSE(c->Window->isVisible());
  testing::closeTransientWindows();

  // With three collections already present, the proposed name ends in "-4".
  for (const char* n : {"one", "two", "three"}) sf.addCollection(n, false);
  s.ProxyIsRunning = true;
  c->OpenBtn->click();
  EXPECT_TRUE(c->Window->isVisible());
  EXPECT_EQ(c->CollectionName->text().toStdString(), i18nutil::T("collection") + "-4");
  c->CollectionName->setText("mine");
  // A second click keeps a name the user typed and does not propose a new one.
  c->OpenBtn->click();
  EXPECT_EQ(c->CollectionName->text(), "mine");
}

TEST_F(DomainCollectorTest, RecordingNeedsTheProxyAndEndsWhenItStops) {
  c->StopBtn->click();
  EXPECT_EQ(infoMessages(), std::vector<std::string>{"Connect to Proxy first!"});
  EXPECT_FALSE(recording());
  EXPECT_EQ(buttonText(), i18nutil::T("startDomainCollection"));

  startRecording();
  EXPECT_EQ(buttonText(), i18nutil::T("stopDomainCollection"));
  // A Qt progress bar with maximum 0 shows a busy indicator.
  EXPECT_EQ(c->Spinner->maximum(), 0) << "the spinner runs";

  s.ProxyIsRunning = false;
  // UpdateStatus is called from a thread other than the GUI thread, and the test expects its
  // effect to show only after settle.
  std::thread([&] { c->UpdateStatus(); }).join();
  settle();
  EXPECT_FALSE(recording());
  EXPECT_EQ(buttonText(), i18nutil::T("startDomainCollection"));
  EXPECT_EQ(c->Status->text().toStdString(), i18nutil::T("domainCollectionStateProxyOff"));
}

TEST_F(DomainCollectorTest, StatusTellsHowTheProxyIsSetUp) {
  s.ProxyIsRunning = true;
  s.Port = 1081;
  // The status text depends on EnableSystemProxy, and the port is filled into both forms.
  for (bool system : {true, false}) {
    s.EnableSystemProxy = system;
    c->UpdateStatus();
    settle();
    EXPECT_EQ(c->Status->text().toStdString(),
              i18nutil::T(system ? "domainCollectionStateDefaultProxyOn" : "domainCollectionStateNoDefaultProxyOn",
                          {{"Port", 1081}}));
  }
}

TEST_F(DomainCollectorTest, ClosingStopsTheRecordingAndEmptiesBothEntries) {
  startRecording();
  c->OpenBtn->click();
  c->AddDomain("a.example");
  c->AddDomain("b.example");
  EXPECT_EQ(c->CollectionContent->Text(), "a.example\nb.example\n");
  c->Window->close();
  settle();
  EXPECT_FALSE(c->Window->isVisible());
  EXPECT_FALSE(recording());
  EXPECT_EQ(buttonText(), i18nutil::T("startDomainCollection"));
  EXPECT_TRUE(c->CollectionContent->Text().empty());
  EXPECT_TRUE(c->CollectionName->text().isEmpty());
}

TEST_F(DomainCollectorTest, SaveAsksThenAddsTheCollectionAndKeepsRecording) {
  sf.addCollection("Work", false);
  startRecording();
  c->OpenBtn->click();
  c->CollectionName->setText("");
  c->SaveBtn->click();  // no domains yet: the empty name blocks the form first
  EXPECT_FALSE(c->SaveBtn->isEnabled());
  c->CollectionName->setText("mine");
  c->SaveBtn->click();
  // With a name entered but no domains yet, saving only shows a message.
  EXPECT_EQ(infoMessages(), std::vector<std::string>{"No domains collected yet!"});
  testing::closeTransientWindows();

  c->AddDomain("a.example");
  c->AddDomain("b.example");
  c->SaveBtn->click();
  // Declining the confirmation leaves the window open so that the save can be retried.
  ASSERT_TRUE(testing::answerConfirm(false));
  EXPECT_TRUE(c->Window->isVisible());
  c->SaveBtn->click();
  ASSERT_TRUE(testing::answerConfirm(true));
  settle();
  EXPECT_FALSE(c->Window->isVisible());
  EXPECT_TRUE(recording()) << "saving does not stop the recording";
  EXPECT_EQ(rebuilt, 1);
  EXPECT_TRUE(c->CollectionContent->Text().empty());
  EXPECT_TRUE(c->CollectionName->text().isEmpty());
  auto saved = sf.reloaded()->GetCollectionByName("mine");
  ASSERT_TRUE(saved);
  // A saved collection starts out disabled.
  EXPECT_FALSE(saved->Enabled);
  EXPECT_EQ(saved->Domains, (std::vector<std::string>{"a.example", "b.example"}));
}

// The duplicate check is case-sensitive: "work" is accepted while "Work" exists.
TEST_F(DomainCollectorTest, NameCheck) {
  sf.addCollection("Work", false);
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"", "enter collection name"},
      {"Work", "collection with name Work already exists"},
      {"work", ""},
      {"Home", ""},
  };
  for (const auto& k : cases) {
    c->CollectionName->setText(k.name);
    // The error text and the save button update on setText alone, with no click.
    EXPECT_EQ(c->NameError->text().toStdString(), k.error) << k.name;
    EXPECT_EQ(c->SaveBtn->isEnabled(), k.error.empty()) << k.name;
  }
}

}  // namespace
}  // namespace velmora::gui
