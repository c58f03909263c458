/*
 * Decides gamepad mode from two environment variables and provides a button and a list that react
 * to gamepad keys. GamepadButton sends clicks and confirm keys to one tap action. GamepadList
 * rebuilds its rows from three callbacks and maps the gamepad's keys to optional actions. It
 * reports selection changes through OnSelected and OnUnselected, but not while a refresh runs or
 * when a key only moves the focus.
 */
#include "gui/gamepad.h"

#include <QKeyEvent>
#include <cstdlib>

namespace velmora::gui {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool confirmKey(int key) {
  return key == Qt::Key_A || key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool navigationKey(int key) {
  switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      return true;
    default:
      return false;
  }
}

void run(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

bool gamepadModeFrom(const std::optional<std::string>& velmoraGamepad,
                     const std::optional<std::string>& steamDeck) {
  // An explicit "0" or "1" wins. Any other value, or none, falls back to SteamDeck being exactly
  // "1"; for example, "yes" with SteamDeck "1" gives true.
  if (velmoraGamepad == "0") return false;
  if (velmoraGamepad == "1") return true;
  return steamDeck == "1";
}

bool HasGamepad() {
  static const bool on = gamepadModeFrom(env("VELMORA_GAMEPAD"), env("SteamDeck"));
  return on;
}

GamepadButton::GamepadButton(const QString& text, const QIcon& icon, QWidget* parent)
    : QPushButton(icon, text, parent) {
  setCursor(Qt::ArrowCursor);
  // Mouse clicks reach the same tapped() as the confirm keys, so both run onTapped_.
  connect(this, &QPushButton::clicked, this, &GamepadButton::tapped);
}

void GamepadButton::tapped() {
  run(onTapped_);
}

void GamepadButton::keyPressEvent(QKeyEvent* event) {
  if (!confirmKey(event->key())) {
    QPushButton::keyPressEvent(event);
    return;
  }
  event->accept();
  // A confirm key is consumed even on a disabled button, but only an enabled button runs the
  // action.
  if (isEnabled()) tapped();
}

GamepadButton* NewGamepadButtonWithIcon(const QString& text, const QIcon& icon,
                                        std::function<void()> action) {
  auto* b = new GamepadButton(text, icon);
  b->setOnTapped(std::move(action));
  return b;
}

GamepadList::GamepadList(LengthFn length, CreateItemFn createItem, UpdateItemFn updateItem, QWidget* parent)
    : QListWidget(parent),
      length_(std::move(length)),
      createItem_(std::move(createItem)),
      updateItem_(std::move(updateItem)) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setUniformItemSizes(false);
  connect(this, &QListWidget::itemSelectionChanged, this, &GamepadList::selectionUpdated);
  Refresh();
}

void GamepadList::Refresh() {
  int want = length_ ? std::max(0, length_()) : 0;
  // Removing the selected row makes the view select a neighbour; a refresh
  // must never select (selecting a server connects to it).
  bool dropsSelected = selected_ >= want;
  refreshing_ = true;
  while (count() > want) delete takeItem(count() - 1);
  // This clear is ignored while refreshing_ is set. The final selectionUpdated call then reports
  // the dropped row through OnUnselected.
  if (dropsSelected) clearSelection();
  refreshing_ = false;
  while (count() < want) {
    auto* item = new QListWidgetItem(this);
    // A row whose template callback returns no widget stays blank and is skipped below.
    QWidget* w = createItem_ ? createItem_() : nullptr;
    if (w) setItemWidget(item, w);
  }
  for (int i = 0; i < count(); ++i) {
    QWidget* w = itemWidget(item(i));
    if (updateItem_ && w) updateItem_(i, w);
    if (!w) continue;
    // The size hint is taken after updateItem_, so each row's height follows its updated content.
    item(i)->setSizeHint(w->sizeHint());
    // Screen readers see a list's items, never the widgets shown in them.
    item(i)->setData(Qt::AccessibleTextRole, w->accessibleName());
    item(i)->setData(Qt::AccessibleDescriptionRole, w->accessibleDescription());
  }
  selectionUpdated();
}

void GamepadList::Select(int id) {
  if (id < 0 || id >= count()) return;
  // ClearAndSelect replaces any selection, and the resulting change reaches OnSelected.
  setCurrentRow(id, QItemSelectionModel::ClearAndSelect);
}

void GamepadList::Unselect(int id) {
  if (id < 0 || id >= count()) return;
  item(id)->setSelected(false);
}

void GamepadList::UnselectAll() {
  clearSelection();
}

void GamepadList::selectionUpdated() {
  if (refreshing_) return;
  auto items = selectedItems();
  int now = items.isEmpty() ? -1 : row(items.front());
  if (now == selected_) return;
  int before = selected_;
  selected_ = now;
  // The old row is reported before the new one: moving from row 2 to row 4 calls OnUnselected(2),
  // then OnSelected(4).
  if (before >= 0 && OnUnselected) OnUnselected(before);
  if (now >= 0 && OnSelected) OnSelected(now);
}

void GamepadList::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_A:
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // The standard list selects the focused row on Space.
      QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
      QListWidget::keyPressEvent(&space);
      event->accept();
      return;
    }
    case Qt::Key_B:
    case Qt::Key_Escape:
      run(OnDisconnectKey);
      break;
    case Qt::Key_X:
      run(OnRefreshKey);
      break;
    case Qt::Key_Y:
      run(OnSettingsKey);
      break;
    // Left and Right switch protocol instead of moving the focus; Up and Down take the default
    // path.
    case Qt::Key_Left:
      run(OnPrevProtocolKey);
      break;
    case Qt::Key_Right:
      run(OnNextProtocolKey);
      break;
    default:
      QListWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

QItemSelectionModel::SelectionFlags GamepadList::selectionCommand(const QModelIndex& index,
                                                                  const QEvent* event) const {
  // Moving the row focus must not select: selecting a server connects to it.
  if (event && event->type() == QEvent::KeyPress &&
      navigationKey(static_cast<const QKeyEvent*>(event)->key())) {
    // NoUpdate leaves the selection alone while the focus moves; mouse events keep the standard
    // behaviour.
    return QItemSelectionModel::NoUpdate;
  }
  return QListWidget::selectionCommand(index, event);
}

GamepadList* NewGamepadList(GamepadList::LengthFn length, GamepadList::CreateItemFn createItem,
                            GamepadList::UpdateItemFn updateItem) {
  return new GamepadList(std::move(length), std::move(createItem), std::move(updateItem));
}

}  // namespace velmora::gui
