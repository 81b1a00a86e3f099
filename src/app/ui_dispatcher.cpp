#include "app/ui_dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace orvelle {

void UiDispatcher::post(int delay_ms, Action action) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;  // The application is gone; nothing can run any more.
    }
    // invokeMethod with a functor queues it to the thread `app` lives in; the
    // timer is then created there, so its timeout also fires on the UI thread.
    QMetaObject::invokeMethod(
        app,
        [app, delay_ms, action = std::move(action)]() mutable {
            if (delay_ms <= 0) {
                action();
                return;
            }
            QTimer::singleShot(delay_ms, app, std::move(action));
        },
        Qt::QueuedConnection);
}

}  // namespace orvelle
