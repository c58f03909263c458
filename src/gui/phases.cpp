/*
 * Maps each connection phase onto a posted ApplyConnectionPhase and the matching tray call;
 * connected and disconnected also refresh the collector status through the view directly.
 */
#include "gui/phases.h"

namespace velmora::gui {

void ConnectionPhases::apply(ConnectionPhase phase) const {
  // Only the view pointer and the phase are captured, not this, so the posted call does not depend
  // on this struct still existing.
  MainView* v = &view;
  post([v, phase] { v->ApplyConnectionPhase(phase); });
}

void ConnectionPhases::onState(const std::string& serverName, const std::string& protocol) const {
  apply(ConnectionPhase::Connected);
  view.UpdateCollectorStatus();
  tray.setConnected(protocol, serverName);
}

void ConnectionPhases::offState(const std::string& protocol) const {
  apply(ConnectionPhase::Disconnected);
  view.UpdateCollectorStatus();
  tray.setDisconnected(protocol);
}

void ConnectionPhases::connectingState(const std::string& protocol) const {
  apply(ConnectionPhase::Connecting);
  tray.setConnecting(protocol);
}

void ConnectionPhases::disconnectingState(const std::string& protocol) const {
  apply(ConnectionPhase::Disconnecting);
  tray.setDisconnecting(protocol);
}

}  // namespace velmora::gui
