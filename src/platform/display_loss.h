#pragma once

namespace orvelle {

// Status of a program that lost its display (the X server went away: logout,
// a restart of the server).
inline constexpr int kDisplayLostStatus = 1;

// Ends the process because the display connection is gone: one line on
// standard output, then the status above, at once. Callable from any thread
// and from inside Xlib's or Qt's error paths: the first caller ends the
// process; any other caller waits for that and never returns. Nothing is
// unwound and no exit handler runs, so two threads that notice the loss at the
// same time cannot tear the libraries down twice.
[[noreturn]] void end_on_display_loss();

// Routes the toolkit's own report of a broken display connection, which it
// would follow with exit(), to end_on_display_loss(). Other messages go on
// to the handler that was installed before.
void watch_for_display_loss();

}  // namespace orvelle
