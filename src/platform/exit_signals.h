#pragma once

// SIGINT and SIGTERM, turned into a call on the UI thread, on every POSIX
// platform alike.
#include <QObject>

#include <functional>

namespace orvelle {

// Installs the handlers for SIGINT and SIGTERM, and ignores SIGXFSZ and
// SIGPIPE. Called before the toolkit starts: a signal that comes while it
// connects to the display, or while a start-up message box is open, then
// waits to be read instead of killing the process. When the signals cannot
// be caught, one line says so and they keep their default action.
void catch_exit_signals();

// Has `on_signal` called on `parent`'s thread for each SIGINT or SIGTERM
// caught, from whichever event loop runs there. Nothing when
// catch_exit_signals() failed.
void watch_exit_signals(QObject* parent, std::function<void()> on_signal);

}  // namespace orvelle
