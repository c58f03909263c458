/*
 * Tests TrayManager, the tray menu model, through a RecordingView and its text Dump(). The dump
 * has one line per item, "-" for separators and " [off]" after disabled items, with sub-menu
 * entries indented two spaces under their protocol header. Tests attach the view with winOnReady,
 * feed server lists and state changes, and then check the menu text, the icon name and whether
 * clicks reach the MockActions.
 */
#include "gui/tray_model.h"

#include <future>
#include <map>
#include <mutex>

#include "gui/gui_test_util.h"

namespace velmora::gui {
namespace {

using testing::MockActions;
using ::testing::NiceMock;

// Records what a tray binding would be asked to draw.
struct RecordingView : TrayMenuView {
  // Every override that records something takes this lock first.
  std::mutex mu;
  int items = 0;
  // Titles keyed by item id; a later SetTitle replaces the earlier one.
  std::map<int, std::string> titles;
  std::string icon;
  void AddItem(int id, int, const std::string& title, bool, bool) override {
    std::lock_guard lk(mu);
    ++items;
    titles[id] = title;
  }
  void AddSeparator(int) override {}
  void SetTitle(int id, const std::string& title) override {
    std::lock_guard lk(mu);
    titles[id] = title;
  }
  void SetEnabled(int, bool) override {}
  void SetIcon(const std::string& image) override {
    std::lock_guard lk(mu);
    icon = image;
  }
  void SetTooltip(const std::string&) override {}
};

// Builds n servers named prefix plus index, e.g. S0, S1; testing::server receives true for the odd
// indexes.
model::ServerList servers(int n, const std::string& prefix = "S") {
  model::ServerList out;
  for (int i = 0; i < n; ++i) out.push_back(testing::server(i, prefix + std::to_string(i), i % 2 == 1));
  return out;
}

class TrayModelTest : public ::testing::Test {
protected:
  NiceMock<MockActions> actions;
  RecordingView view;
  TrayManager tray{actions, VELMORA_RESOURCES_DIR "/assets/icons"};
  void ready() { tray.winOnReady(view); }
  // The sub-menu lines of one protocol.
  std::string menuOf(const std::string& protocol) {
    std::string dump = tray.Dump(), out;
    auto at = dump.find(protocol);
    if (at == std::string::npos) return {};
    at = dump.find('\n', at) + 1;
    // Collects the lines after the header while they start with two spaces.
    while (at < dump.size() && dump.compare(at, 2, "  ") == 0) {
      auto end = dump.find('\n', at);
      // The length end - at - 1 covers the text after the indent plus its newline.
      out += dump.substr(at + 2, end - at - 1);
      at = end + 1;
    }
    return out;
  }
};

TEST_F(TrayModelTest, MenuStartsWithTheStatusLineAndDisabledProtocols) {
  ready();
  EXPECT_EQ(tray.Dump(),
            "Open Velmora\n-\nNo connection [off]\nDisconnect [off]\n-\nVPN v1 [off]\nVPN v2 [off]\nProxy "
            "[off]\n-\n"
            "Quit\n");
  // Before any connection the disconnected icon is in use and has been handed to the view.
  EXPECT_EQ(tray.IconName(), kIconDisconnected);
  EXPECT_FALSE(view.icon.empty());
}

TEST_F(TrayModelTest, SlotsOnlyGrowAndAShorterListDisablesTheRest) {
  ready();
  tray.updateServers(servers(5));
  // Slots are never removed: after five S servers and then three T ones, slots 3 and 4 keep S3 and
  // S4 but are disabled.
  tray.updateServers(servers(3, "T"));
  for (const char* p : {"VPN v1", "VPN v2", "Proxy"}) {
    EXPECT_EQ(menuOf(p), "🏳 T0\n🏳 T1\n🏳 T2\n🏳 S3 [off]\n🏳 S4 [off]\n") << p;
  }
  // A longer list adds slots, so six servers give six enabled entries.
  tray.updateServers(servers(6, "U"));
  EXPECT_EQ(menuOf("Proxy"), "🏳 U0\n🏳 U1\n🏳 U2\n🏳 U3\n🏳 U4\n🏳 U5\n");

  // A disabled slot does nothing when clicked.
  tray.updateServers(servers(3));
  EXPECT_CALL(actions, TrayServerChosen).Times(0);
  // Slot 4 is disabled again after the three-server list, so clicking it reports nothing.
  tray.Clicked(tray.slotItem("VPN v1", 4));
}

TEST_F(TrayModelTest, AServerEntrySelectsItsProtocolThenTheServer) {
  ready();
  tray.updateServers(servers(3));
  std::promise<std::pair<std::string, int>> chosen;
  EXPECT_CALL(actions, TrayServerChosen("Proxy", 2)).WillOnce([&](const std::string& p, int id) {
    chosen.set_value({p, id});
  });
  tray.Clicked(tray.slotItem("Proxy", 2));
  // The promise allows the choice to arrive from another thread; the test waits up to two seconds.
  EXPECT_EQ(chosen.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

TEST_F(TrayModelTest, SignOutDisablesEveryEntryAndHeader) {
  ready();
  tray.updateServers(servers(2));
  // Clearing disables every entry and the protocol header while keeping their titles.
  tray.clearServers();
  EXPECT_EQ(menuOf("VPN v2"), "🏳 S0 [off]\n🏳 S1 [off]\n");
  EXPECT_NE(tray.Dump().find("VPN v2 [off]"), std::string::npos);
  EXPECT_CALL(actions, TrayServerChosen).Times(0);
  tray.Clicked(tray.slotItem("VPN v2", 0));
}

TEST_F(TrayModelTest, StateSettersWriteTheStatusLineDisconnectEntryAndIcon) {
  ready();
  struct Step {
    std::function<void()> set;
    std::string status;
    bool disconnect;
    const char* icon;
  } steps[] = {
      {[&] { tray.setConnecting("VPN v1"); }, "VPN v1 | connecting...", false, kIconDisconnected},
      {[&] { tray.setConnected("VPN v1", "🇩🇪 Berlin"); }, "VPN v1 | 🇩🇪 Berlin ✅", true, kIconConnected},
      {[&] { tray.setDisconnecting("VPN v1"); }, "VPN v1 | disconnecting...", false, kIconConnected},
      {[&] { tray.setDisconnected("VPN v1"); }, "VPN v1", false, kIconDisconnected},
  };
  for (const auto& s : steps) {
    s.set();
    std::string dump = tray.Dump();
    EXPECT_NE(dump.find("\n" + s.status + " [off]\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Disconnect [off]") == std::string::npos, s.disconnect) << dump;
    EXPECT_EQ(tray.IconName(), s.icon);
  }
  // After the last step Disconnect is disabled, so clicking it must not report a disconnect.
  EXPECT_CALL(actions, TrayDisconnect()).Times(0);
  tray.Clicked(tray.disconnectItem());
}

TEST_F(TrayModelTest, BeforeTheTrayIsReadyOnlyTheIconChanges) {
  tray.updateServers(servers(2));
  tray.setConnected("Proxy", "x");
  // Without a view the dump is empty, yet the icon name still follows the state.
  EXPECT_EQ(tray.Dump(), "");
  EXPECT_EQ(tray.IconName(), kIconConnected);
  ready();
  // A list delivered before winOnReady does not appear until the next updateServers.
  EXPECT_EQ(menuOf("VPN v1"), "") << "a list delivered early waits for the next delivery";
  tray.updateServers(servers(2));
  EXPECT_EQ(menuOf("VPN v1"), "🏳 S0\n🏳 S1\n");
}

TEST_F(TrayModelTest, MissingIconsKeepTheCurrentOne) {
  // No icons can be found under this directory.
  TrayManager noIcons(actions, "/nonexistent-velmora-icons");
  noIcons.winOnReady(view);
  noIcons.setConnected("VPN v1", "x");
  // The icon name stays empty and the view never receives an icon.
  EXPECT_EQ(noIcons.IconName(), "");
  EXPECT_TRUE(view.icon.empty());
}

}  // namespace
}  // namespace velmora::gui
