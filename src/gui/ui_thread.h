#pragma once
// Widget changes from other tasks go through the UI thread's event loop.
#include <functional>

namespace velmora::gui {

// Queues `fn` to run on the UI thread and returns at once; dropped when no
// application exists.
void postToUI(std::function<void()> fn);
bool onUIThread();

}  // namespace velmora::gui
