#include "base/ui_dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#if defined(__SANITIZE_THREAD__)
#define ORVELLE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVELLE_THREAD_SANITIZER 1
#endif
#endif

#ifdef ORVELLE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
// Exported by the runtime, not declared in every compiler's header.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace orvelle {
namespace {

// Qt hands a queued call over under its own futex-based locks, which
// ThreadSanitizer cannot see, so the hand-over is described to it instead.
#ifdef ORVELLE_THREAD_SANITIZER
char handover;
void release_to_ui_thread() { __tsan_release(&handover); }
void acquire_on_ui_thread() { __tsan_acquire(&handover); }
void hide_accesses_begin() { __tsan_ignore_thread_begin(); }
void hide_accesses_end() { __tsan_ignore_thread_end(); }
#else
void release_to_ui_thread() {}
void acquire_on_ui_thread() {}
void hide_accesses_begin() {}
void hide_accesses_end() {}
#endif

}  // namespace

void UiDispatcher::post(int delay_ms, Action action) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;  // The application is gone; nothing can run any more.
    }
    // The timer is created on the UI thread, so its timeout fires there too.
    release_to_ui_thread();
    hide_accesses_begin();
    QMetaObject::invokeMethod(
        app,
        [app, delay_ms, action = std::move(action)]() mutable {
            acquire_on_ui_thread();
            if (delay_ms <= 0) {
                action();
                return;
            }
            // Precise: from 2000 ms on, Qt's default coarse timer may fire
            // up to 5 % early, and the promise is "no sooner than".
            QTimer::singleShot(delay_ms, Qt::PreciseTimer, app, std::move(action));
        },
        Qt::QueuedConnection);
    hide_accesses_end();
}

}  // namespace orvelle
