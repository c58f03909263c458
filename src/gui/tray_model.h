#pragma once
// The tray menu as a plain model: items, titles, enabled flags, the server
// sub-menus and what each click does. A binding (gui/tray.h draws it with
// QSystemTrayIcon) mirrors it; tests read it without any tray.
//
// Menu: open, separator, status line (always disabled), disconnect,
// separator, one header per protocol with a sub-menu of server slots,
// separator, exit. Slots only grow: a shorter list disables the extra ones.
//
// Locks: `mu_` guards the protocol menus and their slot lists, a slot's own
// mutex guards its action; lock order mu_, then slot, then the item mirror.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "gui/view.h"
#include "model/vpnserver.h"

namespace velmora::gui {

inline constexpr const char* kIconConnected = "icon.ico";
inline constexpr const char* kIconDisconnected = "iconWhite.ico";

// Draws the menu. Calls come from any task and must not block; items are
// numbered in the order they are added.
class TrayMenuView {
public:
  virtual ~TrayMenuView() = default;
  // `parent` is -1 for the top menu or a header's id; a header holds a
  // sub-menu.
  virtual void AddItem(int id, int parent, const std::string& title, bool enabled, bool header) = 0;
  virtual void AddSeparator(int parent) = 0;
  virtual void SetTitle(int id, const std::string& title) = 0;
  virtual void SetEnabled(int id, bool enabled) = 0;
  // The image file's bytes (a Windows icon file).
  virtual void SetIcon(const std::string& image) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
};

// Reads an icon file whole.
Result<std::string> loadTrayIcon(const std::string& path);

class TrayManager {
public:
  // `iconDir` holds "icon.ico" and "iconWhite.ico".
  TrayManager(UserActions& actions, std::string iconDir);
  // Joins the click tasks.
  ~TrayManager();
  TrayManager(const TrayManager&) = delete;
  TrayManager& operator=(const TrayManager&) = delete;

  // Builds the menu in `view`, once its tray is ready; before that every
  // operation below changes nothing but the icon it remembers.
  void winOnReady(TrayMenuView& view);
  bool ready() const { return view_.load() != nullptr; }

  void setConnected(const std::string& protocol, const std::string& serverName);
  void setDisconnected(const std::string& protocol);
  void setConnecting(const std::string& protocol);
  void setDisconnecting(const std::string& protocol);
  // The status line's title alone (the protocol name after a switch).
  void setStatus(const std::string& title);
  void setConnectedIcon();
  void setDisconnectedIcon();

  // Fills every protocol's sub-menu with `servers`.
  void updateServers(const model::ServerList& servers);
  // Disables every server entry and every header; titles stay.
  void clearServers();

  // A menu item was clicked (binding, any thread). Disabled items do
  // nothing; the action runs in a task of its own.
  void Clicked(int id);

  // The menu as text, one line per item ("-" for a separator, sub-menu
  // items indented by two blanks, " [off]" after a disabled item).
  std::string Dump() const;
  // The icon file last set ("" before any).
  std::string IconName() const;
  // Item ids, -1 when absent: a protocol's header, the i-th slot of it, the
  // disconnect entry.
  int headerItem(const std::string& protocol) const;
  int slotItem(const std::string& protocol, size_t index) const;
  int disconnectItem() const { return disconnectItem_; }

private:
  struct serverSlot {
    int item = -1;
    std::mutex mu;
    std::function<void()> fn;
    void setFn(std::function<void()> f) {
      std::lock_guard lk(mu);
      fn = std::move(f);
    }
  };
  struct protoMenu {
    int header = -1;
    std::vector<std::shared_ptr<serverSlot>> slots;
  };
  struct Item {
    int parent = -1;
    std::string title;
    bool enabled = true;
    bool separator = false;
    std::shared_ptr<serverSlot> slot;
    std::function<void()> action;
  };

  int addItem(int parent, const std::string& title, bool enabled, bool header,
              std::function<void()> action = nullptr, std::shared_ptr<serverSlot> slot = nullptr);
  void addSeparator(int parent);
  void setTitle(int id, const std::string& title);
  void setEnabled(int id, bool enabled);
  void setIcon(const char* name, bool logFailure);

  UserActions& actions_;
  std::string iconDir_;
  std::atomic<TrayMenuView*> view_{nullptr};
  std::atomic<bool> exiting_{false};

  mutable std::mutex mu_;
  std::map<std::string, protoMenu> protoMenus;  // under mu_
  std::atomic<int> statusItem_{-1};
  std::atomic<int> disconnectItem_{-1};

  mutable std::mutex itemsMu_;  // the mirror of what the view shows
  std::vector<Item> items_;
  std::string icon_;

  TaskGroup tasks_;
};

}  // namespace velmora::gui
