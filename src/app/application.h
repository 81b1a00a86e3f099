#pragma once

class QWidget;

namespace orvelle {

// Runs the whole program: start-up, the UI loop, shutdown. Returns the exit
// status once the loop has ended and every worker in flight has returned.
int run_application(int argc, char** argv);

// Ends the application: the tray icon goes at once, the UI loop is asked to
// end without waiting for it. Callable from any thread.
void handle_exit(QWidget* root);

}  // namespace orvelle
