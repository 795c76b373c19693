/*
 * Carries out the hand-offs declared in GuiThread.h. It compares the calling thread with the
 * application's thread, then either calls the function directly or queues it through Qt's
 * meta-object system: run blocks until the function has run, post does not.
 */
#include "support/GuiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {

QCoreApplication* application() {
    return QCoreApplication::instance();
}

}  // namespace

bool GuiThread::isCurrent() {
    QCoreApplication* app = application();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void GuiThread::run(const std::function<void()>& fn) {
    if (!fn) return;
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        application(), [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void GuiThread::post(std::function<void()> fn) {
    if (!fn) return;
    QCoreApplication* app = application();
    if (app == nullptr) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}
