/*
 * Keeps the tray menu's model and mirrors each change to the attached view. Items live in a vector
 * whose index is the item id, so ids never change and no item is removed. itemsMu_ guards that
 * vector and the icon name, while mu_ guards the per-protocol submenus. winOnReady stores the view
 * and builds the fixed menu once; updateServers does nothing before it. Clicks run their action on
 * tasks_, which the destructor waits for.
 */
#include "gui/tray_model.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "i18nutil/i18n.h"
#include "settings/velmora_settings.h"

namespace velmora::gui {

namespace {

const char* const kProtocols[] = {settings::kProtocolAWG, settings::kProtocolVless, settings::kProtocolProxy};

}  // namespace

Result<std::string> loadTrayIcon(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("open %s: no such readable file", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  // bad() catches a read failure midway. An empty file still succeeds, with an empty string.
  if (in.bad()) return fail(errorf("read %s: failed", path));
  return ss.str();
}

TrayManager::TrayManager(UserActions& actions, std::string iconDir)
    : actions_(actions), iconDir_(std::move(iconDir)) {}

TrayManager::~TrayManager() {
  // Waits for click actions still running, because they capture this manager.
  tasks_.wait();
}

int TrayManager::addItem(int parent, const std::string& title, bool enabled, bool header,
                         std::function<void()> action, std::shared_ptr<serverSlot> slot) {
  int id;
  {
    std::lock_guard lk(itemsMu_);
    // Ids come from the vector size under the lock, so the first item gets 0 and each next one the
    // next number. Separators take an index too, so ids skip them.
    id = static_cast<int>(items_.size());
    items_.push_back(Item{parent, title, enabled, false, std::move(slot), std::move(action)});
  }
  if (auto* v = view_.load()) v->AddItem(id, parent, title, enabled, header);
  return id;
}

void TrayManager::addSeparator(int parent) {
  {
    std::lock_guard lk(itemsMu_);
    items_.push_back(Item{parent, {}, false, true, nullptr, nullptr});
  }
  if (auto* v = view_.load()) v->AddSeparator(parent);
}

void TrayManager::setTitle(int id, const std::string& title) {
  // A negative id, which headerItem and slotItem return for unknown entries, is ignored. An id
  // past the end throws from at().
  if (id < 0) return;
  {
    std::lock_guard lk(itemsMu_);
    items_.at(static_cast<size_t>(id)).title = title;
  }
  if (auto* v = view_.load()) v->SetTitle(id, title);
}

void TrayManager::setEnabled(int id, bool enabled) {
  if (id < 0) return;
  {
    std::lock_guard lk(itemsMu_);
    items_.at(static_cast<size_t>(id)).enabled = enabled;
  }
  if (auto* v = view_.load()) v->SetEnabled(id, enabled);
}

void TrayManager::setIcon(const char* name, bool logFailure) {
  auto bytes = loadTrayIcon((std::filesystem::path(iconDir_) / name).string());
  // A missing icon leaves the previous icon and name in place. Only winOnReady's first icon logs
  // the failure.
  if (!bytes) {
    if (logFailure) logging::warningf("tray: could not load icon: %v", bytes.error());
    return;
  }
  {
    std::lock_guard lk(itemsMu_);
    icon_ = name;
  }
  if (auto* v = view_.load()) v->SetIcon(*bytes);
}

void TrayManager::winOnReady(TrayMenuView& view) {
  // Only the first view is taken, so the menu is built once.
  if (view_.load()) return;
  view_.store(&view);
  setIcon(kIconDisconnected, true);
  view.SetTooltip("Velmora");
  addItem(-1, i18nutil::T("openapp"), true, false, [this] { actions_.OpenApp(); });
  addSeparator(-1);
  statusItem_ = addItem(-1, i18nutil::T("noconnections"), false, false);
  disconnectItem_ =
      addItem(-1, i18nutil::T("disconnect"), false, false, [this] { actions_.TrayDisconnect(); });
  addSeparator(-1);
  {
    std::lock_guard lk(mu_);
    // Each protocol gets one header, disabled until updateServers gives it servers. mu_ is held
    // while itemsMu_ is taken inside, the same lock order updateServers uses.
    for (const char* p : kProtocols) protoMenus[p].header = addItem(-1, p, false, true);
  }
  addSeparator(-1);
  addItem(-1, i18nutil::T("exit"), true, false, [this] {
    // Only the first click quits.
    if (!exiting_.exchange(true)) actions_.Quit();
  });
}

void TrayManager::setConnecting(const std::string& protocol) {
  setTitle(statusItem_, sformat("%s | connecting...", protocol));
  setEnabled(disconnectItem_, false);
}

void TrayManager::setConnected(const std::string& protocol, const std::string& serverName) {
  setTitle(statusItem_, sformat("%s | %s ✅", protocol, serverName));
  setEnabled(disconnectItem_, true);
  setConnectedIcon();
}

void TrayManager::setDisconnecting(const std::string& protocol) {
  setTitle(statusItem_, sformat("%s | disconnecting...", protocol));
  setEnabled(disconnectItem_, false);
}

void TrayManager::setDisconnected(const std::string& protocol) {
  setTitle(statusItem_, protocol);
  setEnabled(disconnectItem_, false);
  setDisconnectedIcon();
}

void TrayManager::setStatus(const std::string& title) {
  setTitle(statusItem_, title);
}

void TrayManager::setConnectedIcon() {
  setIcon(kIconConnected, false);
}

void TrayManager::setDisconnectedIcon() {
  setIcon(kIconDisconnected, false);
}

void TrayManager::updateServers(const model::ServerList& servers) {
  std::lock_guard lk(mu_);
  if (protoMenus.empty()) return;
  for (auto& [protocol, menu] : protoMenus) {
    // Slots only grow. For example, lists of 5 and then 3 servers leave 5 slots, with the last 2
    // disabled and without an action.
    while (menu.slots.size() < servers.size()) {
      auto slot = std::make_shared<serverSlot>();
      slot->item = addItem(menu.header, {}, false, false, nullptr, slot);
      menu.slots.push_back(std::move(slot));
    }
    for (size_t i = 0; i < servers.size(); ++i) {
      auto& slot = *menu.slots[i];
      setTitle(slot.item, servers[i]->NamePretty());
      setEnabled(slot.item, true);
      // The protocol is copied out of the loop binding, and the server's Id is captured by value,
      // so the action does not refer to the list.
      slot.setFn(
          [this, protocol = protocol, id = servers[i]->Id] { actions_.TrayServerChosen(protocol, id); });
    }
    for (size_t i = servers.size(); i < menu.slots.size(); ++i) {
      menu.slots[i]->setFn(nullptr);
      setEnabled(menu.slots[i]->item, false);
    }
    // An empty list leaves the header as it was; only clearServers disables it.
    if (!servers.empty()) setEnabled(menu.header, true);
  }
}

void TrayManager::clearServers() {
  std::lock_guard lk(mu_);
  for (auto& [_, menu] : protoMenus) {
    for (auto& slot : menu.slots) {
      slot->setFn(nullptr);
      setEnabled(slot->item, false);
    }
    setEnabled(menu.header, false);
  }
}

void TrayManager::Clicked(int id) {
  std::function<void()> run;
  {
    std::lock_guard lk(itemsMu_);
    // Out-of-range ids and disabled items do nothing.
    if (id < 0 || id >= static_cast<int>(items_.size())) return;
    const Item& it = items_[static_cast<size_t>(id)];
    if (!it.enabled) return;
    if (it.slot) {
      // The slot's action is read when the click is handled, so a click
      // racing a list change runs the action current at that moment.
      run = [slot = it.slot] {
        std::function<void()> fn;
        {
          std::lock_guard sl(slot->mu);
          fn = slot->fn;
        }
        if (fn) fn();
      };
    } else {
      // Items without an action, such as the status line, leave run empty, and nothing is queued.
      run = it.action;
    }
  }
  if (run) tasks_.go(std::move(run));
}

std::string TrayManager::Dump() const {
  std::lock_guard lk(itemsMu_);
  auto line = [](const Item& it) {
    if (it.separator) return std::string("-\n");
    return it.title + (it.enabled ? "" : " [off]") + "\n";
  };
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    // Only top-level items start a line. Their children follow, indented by two spaces and marked
    // " [off]" when disabled.
    if (items_[i].parent >= 0) continue;
    out += line(items_[i]);
    for (const auto& child : items_) {
      if (child.parent == static_cast<int>(i)) out += "  " + line(child);
    }
  }
  return out;
}

std::string TrayManager::IconName() const {
  std::lock_guard lk(itemsMu_);
  return icon_;
}

int TrayManager::headerItem(const std::string& protocol) const {
  std::lock_guard lk(mu_);
  auto it = protoMenus.find(protocol);
  return it == protoMenus.end() ? -1 : it->second.header;
}

int TrayManager::slotItem(const std::string& protocol, size_t index) const {
  std::lock_guard lk(mu_);
  auto it = protoMenus.find(protocol);
  // Returns -1 for an unknown protocol or an index past the slots made so far, which setTitle and
  // setEnabled then ignore.
  if (it == protoMenus.end() || index >= it->second.slots.size()) return -1;
  return it->second.slots[index]->item;
}

}  // namespace velmora::gui
