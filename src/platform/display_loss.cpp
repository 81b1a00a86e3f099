#include "platform/display_loss.h"

#include "base/diagnostics.h"

#include <QtGlobal>

#include <unistd.h>
#include <atomic>

namespace orvelle {
namespace {

// Process-wide by nature: the toolkit's message handler is one per process,
// and so is the ending it may start, from any thread.
QtMessageHandler previous_handler = nullptr;
std::atomic<bool> ending{false};

void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Qt's xcb plugin reports a broken connection with this text, then calls
    // exit() on the UI thread while other threads still run.
    if (message.startsWith(QLatin1String("The X11 connection broke"))) {
        end_on_display_loss();
    }
    if (previous_handler != nullptr) {
        previous_handler(type, context, message);
    }
}

}  // namespace

void end_on_display_loss() {
    if (ending.exchange(true)) {
        // Another thread is ending the process; this one must neither write a
        // second line nor return into the library that called it.
        while (true) {
            ::pause();
        }
    }
    log_line("Display connection lost, exiting");
    ::_exit(kDisplayLostStatus);
}

void watch_for_display_loss() { previous_handler = qInstallMessageHandler(on_toolkit_message); }

}  // namespace orvelle
