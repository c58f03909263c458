#pragma once
// The four connection phases as the controller's tasks announce them: the
// window's buttons and list, the domain collector's status and the tray,
// changed together. Window work is posted first, without waiting; the rest
// runs in the caller's task.
#include <string>

#include "gui/tray_model.h"
#include "gui/view.h"

namespace velmora::gui {

struct ConnectionPhases {
  MainView& view;
  TrayManager& tray;
  PostFn post;

  // Connected to `serverName`: stop enabled, refresh and the "exclude
  // Russian services" box disabled, collector status refreshed, tray shows
  // the server.
  void onState(const std::string& serverName, const std::string& protocol) const;
  // Back to idle: stop disabled, refresh and the box enabled.
  void offState(const std::string& protocol) const;
  // An attempt is under way: stop, refresh and the box disabled.
  void connectingState(const std::string& protocol) const;
  // The stop button was pressed: as connecting, with its own tray text.
  void disconnectingState(const std::string& protocol) const;

private:
  void apply(ConnectionPhase phase) const;
};

}  // namespace velmora::gui
