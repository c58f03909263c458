/*
 * Translates a state name into the matching MainView operation. It records the name first and then
 * posts the operation, so CurrentState already holds the new name while the widget work is still
 * queued.
 */
#include "gui/view.h"

namespace velmora::gui {

bool PostState(MainView& view, const PostFn& post, std::string_view state, const std::string& arg) {
  MainView* v = &view;
  if (state == "stop") {
    // "stop" is only posted, so CurrentState keeps the last recorded name.
    post([v] { v->StopState(); });
    return true;
  }
  if (state == "noregPin") {
    view.CurrentState = "noregPin";
    view.NoRegPinState();
    return true;
  }
  std::function<void()> op;
  if (state == "init") {
    op = [v] { v->InitState(); };
  } else if (state == "noreg") {
    op = [v] { v->NoRegState(); };
  } else if (state == "loadingServers") {
    op = [v, arg] { v->LoadingServers(arg); };
  } else if (state == "online") {
    op = [v] { v->OnlineState(); };
  } else {
    // Unknown names return here, before CurrentState is touched.
    return false;
  }
  view.CurrentState = std::string(state);
  post(std::move(op));
  return true;
}

}  // namespace velmora::gui
