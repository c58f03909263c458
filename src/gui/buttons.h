#pragma once
// The buttons that several windows share, each with its icon and text.
#include <QPushButton>
#include <functional>
#include <string>

#include "base/sync.h"
#include "gui/gamepad.h"

namespace velmora::gui {

QPushButton* NewUpdateButton();
// The deployment's links shown to the user.
struct Links {
  std::string signInBot;
  std::string collectionHelp;
};

// Opens the sign-in bot link `url`.
QPushButton* NewBotButton(std::string url);
// Opens the domain-collection help article `url`.
QPushButton* NewDomainCollectionHelpButton(std::string url);
QPushButton* NewRefreshButton();
// Runs `signIn` as a new task of `tasks` on every press.
QPushButton* NewReconnectButton(std::function<void()> signIn, TaskGroup& tasks);
// The same with the sign-in routine's own arguments.
template <class StatusChan, class Settings, class SignIn, class Mesh>
QPushButton* NewReconnectButton(StatusChan& status, Settings& settings, SignIn signIn, Mesh& mesh,
                                TaskGroup& tasks) {
  return NewReconnectButton([&status, &settings, signIn, &mesh] { signIn(status, settings, mesh); }, tasks);
}
// Runs `onPressed` on the UI thread on every press; it must not block.
QPushButton* NewReconnectButton(std::function<void()> onPressed);
// Disabled until a connection starts.
QPushButton* NewStopButton();
GamepadButton* NewLoginButton();
QPushButton* NewNextButton();
QPushButton* NewPrevButton();
QPushButton* NewCollectDomainsButton();
QPushButton* NewSearchButton();

}  // namespace velmora::gui
