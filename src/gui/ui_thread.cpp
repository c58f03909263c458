/*
 * Hands work to the Qt application's thread through queued invocations and tells whether the
 * caller already runs there. Every posting variant drops the work silently when no application
 * instance exists, and none of them waits for it to run.
 */
#include "gui/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace velmora::gui {

void postToUI(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void postToUI(QObject* context, std::function<void()> fn) {
  if (!QCoreApplication::instance() || !context) return;
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

void postToUI(std::weak_ptr<void> alive, std::function<void()> fn) {
  postToUI([alive = std::move(alive), fn = std::move(fn)] {
    // The liveness test runs on the UI thread, where the owner drops its pointer, so the test and
    // that drop cannot overlap.
    if (alive.lock()) fn();
  });
}

bool onUIThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace velmora::gui
