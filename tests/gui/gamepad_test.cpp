/*
 * Checks how gamepad mode is chosen from two optional environment values, that the choice is read
 * only once, how GamepadButton reacts to keys and clicks, and how GamepadList maps keys to moving,
 * selecting and its action callbacks. The list tests share ListFixture. Its row count lives in a
 * field that the list's length callback reads again on each Refresh, so a test changes the length
 * by setting that field and calling Refresh.
 */
#include "gui/gamepad.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLabel>
#include <QTest>

namespace velmora::gui {
namespace {

// Each case gives the velmora value, the steamDeck value and the expected mode. As the table
// asserts, "0" turns the mode off even when steamDeck is "1", and an empty velmora value falls
// back to the steamDeck value. The steamDeck value must be exactly "1", so " 1" stays off.
TEST(GamepadMode, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O velmora, steamDeck;
    bool on;
  } cases[] = {
      {"0", "1", false},
      {"1", std::nullopt, true},
      {"1", "0", true},
      {"", "1", true},
      {"", "0", false},
      {"yes", "1", true},
      {"true", std::nullopt, false},
      {std::nullopt, "1", true},
      {std::nullopt, " 1", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing case, with an unset value printed as "<unset>".
    EXPECT_EQ(gamepadModeFrom(c.velmora, c.steamDeck), c.on)
        << c.velmora.value_or("<unset>") << " / " << c.steamDeck.value_or("<unset>");
  }
}

TEST(GamepadMode, ReadOnce) {
  bool first = HasGamepad();
  // The variable is set to the opposite of the first answer; an unchanged second answer shows that
  // HasGamepad keeps its first reading rather than reading the environment again.
  setenv("VELMORA_GAMEPAD", first ? "0" : "1", 1);
  EXPECT_EQ(HasGamepad(), first);
  unsetenv("VELMORA_GAMEPAD");
}

TEST(GamepadButton, ConfirmKeysRunTheActionWhenEnabled) {
  int taps = 0;
  // The button has no parent, so the unique_ptr owns and deletes it; the action counts every
  // confirmation.
  std::unique_ptr<GamepadButton> b(NewGamepadButtonWithIcon("Go", {}, [&] { ++taps; }));
  // A, Space, Return and keypad Enter each confirm, giving four taps; B, X, Escape and Down are
  // not confirm keys and add none.
  for (auto key : {Qt::Key_A, Qt::Key_Space, Qt::Key_Return}) QTest::keyClick(b.get(), key);
  QTest::keyClick(b.get(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(taps, 4);
  for (auto key : {Qt::Key_B, Qt::Key_X, Qt::Key_Escape, Qt::Key_Down}) QTest::keyClick(b.get(), key);
  EXPECT_EQ(taps, 4);
  // The button is shown before the mouse click. The click counts as a fifth tap while the cursor
  // stays the plain arrow.
  b->show();
  QTest::mouseClick(b.get(), Qt::LeftButton);
  EXPECT_EQ(taps, 5);
  EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor);

  // Once the button is disabled, neither confirm keys nor clicks run the action, so the count
  // stays at five.
  b->setEnabled(false);
  QTest::keyClick(b.get(), Qt::Key_A);
  QTest::keyClick(b.get(), Qt::Key_Return);
  QTest::mouseClick(b.get(), Qt::LeftButton);
  EXPECT_EQ(taps, 5);
}

TEST(GamepadButton, WithoutActionKeysDoNothing) {
  GamepadButton b("Idle");
  // With no action set, confirm keys are simply ignored; the test only requires that they run
  // without failing.
  EXPECT_FALSE(b.hasOnTapped());
  QTest::keyClick(&b, Qt::Key_A);
  QTest::keyClick(&b, Qt::Key_Return);
}

class ListFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // The length callback captures this and returns rows, so changing rows before Refresh changes
    // the list length. Each row is a fresh QLabel, and the binder writes "Server <id>" into it.
    list.reset(NewGamepadList(
        [this] { return rows; }, [] { return new QLabel; },
        [](int id, QWidget* w) { static_cast<QLabel*>(w)->setText(QString("Server %1").arg(id)); }));
    list->OnSelected = [this](int id) { selected.push_back(id); };
    list->resize(200, 300);
    list->show();
    list->setFocus();
  }

  // Reads back the text the binder wrote into row i.
  QString rowText(int i) { return static_cast<QLabel*>(list->itemWidget(list->item(i)))->text(); }

  int rows = 3;
  std::unique_ptr<GamepadList> list;
  std::vector<int> selected;
};

TEST_F(ListFixture, ActionKeysRunTheirActions) {
  std::vector<std::string> ran;
  list->OnDisconnectKey = [&] { ran.push_back("disconnect"); };
  list->OnRefreshKey = [&] { ran.push_back("refresh"); };
  list->OnSettingsKey = [&] { ran.push_back("settings"); };
  list->OnPrevProtocolKey = [&] { ran.push_back("prev"); };
  list->OnNextProtocolKey = [&] { ran.push_back("next"); };
  // B and Escape both map to the disconnect action, hence the two "disconnect" entries; none of
  // these keys selects a row.
  for (auto key : {Qt::Key_B, Qt::Key_Escape, Qt::Key_X, Qt::Key_Y, Qt::Key_Left, Qt::Key_Right}) {
    QTest::keyClick(list.get(), key);
  }
  EXPECT_EQ(ran,
            (std::vector<std::string>{"disconnect", "disconnect", "refresh", "settings", "prev", "next"}));
  EXPECT_TRUE(selected.empty());
}

TEST_F(ListFixture, UnsetActionsDoNothing) {
  // With no callbacks set, the same keys neither move the current row away from -1 nor select
  // anything.
  for (auto key : {Qt::Key_B, Qt::Key_X, Qt::Key_Y, Qt::Key_Left, Qt::Key_Right})
    QTest::keyClick(list.get(), key);
  EXPECT_EQ(list->currentRow(), -1);
  EXPECT_TRUE(selected.empty());
}

TEST_F(ListFixture, ArrowsMoveFocusAndConfirmSelects) {
  EXPECT_EQ(rowText(2), "Server 2");
  // NoUpdate makes row 0 current without selecting it, so the following Down starts from a known
  // row.
  list->setCurrentRow(0, QItemSelectionModel::NoUpdate);
  QTest::keyClick(list.get(), Qt::Key_Down);
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_TRUE(list->selectedItems().isEmpty());  // moving does not select (and so does not connect)
  EXPECT_TRUE(selected.empty());

  // Confirm selects the current row 1 and reports it once through OnSelected.
  QTest::keyClick(list.get(), Qt::Key_Return);
  EXPECT_EQ(list->Selected(), 1);
  EXPECT_EQ(selected, std::vector<int>{1});

  // Down then A selects row 2; Up then keypad Enter selects row 1 again, so each confirm reports
  // its row even if that row was chosen before.
  QTest::keyClick(list.get(), Qt::Key_Down);
  QTest::keyClick(list.get(), Qt::Key_A);
  EXPECT_EQ(list->Selected(), 2);
  QTest::keyClick(list.get(), Qt::Key_Up);
  QTest::keyClick(list.get(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(selected, (std::vector<int>{1, 2, 1}));
}

TEST_F(ListFixture, RefreshFollowsTheLength) {
  // Select reports 2 through OnSelected.
  list->Select(2);
  rows = 5;
  list->Refresh();
  EXPECT_EQ(list->count(), 5);
  EXPECT_EQ(rowText(4), "Server 4");
  // Shrinking to one row drops the selected row 2, so Selected becomes -1. Neither this drop nor
  // UnselectAll reports to OnSelected, which is why only 2 and 0 are recorded.
  rows = 1;
  list->Refresh();
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(list->Selected(), -1);
  list->Select(0);
  list->UnselectAll();
  EXPECT_EQ(list->Selected(), -1);
  EXPECT_EQ(selected, (std::vector<int>{2, 0}));
}

}  // namespace
}  // namespace velmora::gui
