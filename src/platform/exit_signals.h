#pragma once

#include <QObject>

#include <functional>

namespace orvelle {

// Also ignores SIGXFSZ and SIGPIPE. Called before Qt starts, so a signal that
// comes while it connects to the display waits to be read instead of killing
// the process.
void catch_exit_signals();

// From whichever event loop runs on `parent`'s thread.
void watch_exit_signals(QObject* parent, std::function<void()> on_signal);

}  // namespace orvelle
