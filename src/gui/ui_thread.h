#pragma once
// Widget changes from other tasks go through the UI thread's event loop.
#include <functional>
#include <memory>

class QObject;

namespace velmora::gui {

// Queues `fn` to run on the UI thread and returns at once; dropped when no
// application exists.
void postToUI(std::function<void()> fn);
// The same, dropped when `context` is destroyed before it runs.
void postToUI(QObject* context, std::function<void()> fn);
// The same for callers on any thread whose target may go away meanwhile:
// `fn` runs only if `alive` still exists when the UI thread gets to it (the
// owner drops it on the UI thread).
void postToUI(std::weak_ptr<void> alive, std::function<void()> fn);
bool onUIThread();

}  // namespace velmora::gui
