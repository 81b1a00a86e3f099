#pragma once

namespace orvelle {

// Runs the whole program: start-up, the UI loop, shutdown. Returns the exit
// status once the loop has ended and every worker in flight has returned.
int run_application(int argc, char** argv);

}  // namespace orvelle
