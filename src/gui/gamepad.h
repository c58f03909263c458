#pragma once
// Widgets that a gamepad can drive: its buttons arrive as key presses
// (A, B, X, Y, the d-pad), as on a handheld running the client.
#include <QListWidget>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>

namespace velmora::gui {

// Whether gamepad mode is on: VELMORA_GAMEPAD "0" or "1" decides, otherwise
// SteamDeck "1". Read once per process.
bool HasGamepad();
// The rule on given variable values (nullopt: unset).
bool gamepadModeFrom(const std::optional<std::string>& velmoraGamepad,
                     const std::optional<std::string>& steamDeck);

// A standard push button whose tap action also runs on the gamepad's
// confirm keys while it has the focus.
class GamepadButton : public QPushButton {
  Q_OBJECT
public:
  explicit GamepadButton(const QString& text = {}, const QIcon& icon = {}, QWidget* parent = nullptr);

  void setOnTapped(std::function<void()> action) { onTapped_ = std::move(action); }
  bool hasOnTapped() const { return static_cast<bool>(onTapped_); }

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void tapped();
  std::function<void()> onTapped_;
};

GamepadButton* NewGamepadButtonWithIcon(const QString& text, const QIcon& icon, std::function<void()> action);

// A list built from three callbacks (row count, row template, row update),
// with optional actions for the gamepad's other buttons. Arrow keys move the
// row focus without selecting; A / Return select the focused row.
class GamepadList : public QListWidget {
  Q_OBJECT
public:
  using LengthFn = std::function<int()>;
  using CreateItemFn = std::function<QWidget*()>;
  using UpdateItemFn = std::function<void(int id, QWidget* item)>;

  GamepadList(LengthFn length, CreateItemFn createItem, UpdateItemFn updateItem, QWidget* parent = nullptr);

  std::function<void()> OnDisconnectKey;
  std::function<void()> OnRefreshKey;
  std::function<void()> OnSettingsKey;
  std::function<void()> OnPrevProtocolKey;
  std::function<void()> OnNextProtocolKey;
  // The standard list's selection callbacks.
  std::function<void(int id)> OnSelected;
  std::function<void(int id)> OnUnselected;

  // Re-reads the row count and updates every row from the callbacks.
  void Refresh();
  void Select(int id);
  void Unselect(int id);
  void UnselectAll();
  // The selected row, or -1.
  int Selected() const { return selected_; }

protected:
  void keyPressEvent(QKeyEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;

private:
  void selectionUpdated();

  LengthFn length_;
  CreateItemFn createItem_;
  UpdateItemFn updateItem_;
  int selected_ = -1;
  bool refreshing_ = false;
};

GamepadList* NewGamepadList(GamepadList::LengthFn length, GamepadList::CreateItemFn createItem,
                            GamepadList::UpdateItemFn updateItem);

}  // namespace velmora::gui
