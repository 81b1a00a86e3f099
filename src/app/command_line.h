#pragma once

class QCoreApplication;

namespace orvelle {

// Whether the arguments ask for a command (--analyze, --mode, --quit,
// --autostart, --help, --version, or anything of ours that is wrong) rather
// than a start of the program. Looked at before any application object
// exists: a command needs no display.
bool is_command_invocation(int argc, char** argv);

// Runs the command the arguments name and returns the exit status: 0 when it
// was done, 3 when it needs the running program and none runs, 1 otherwise.
int run_command_line(int argc, char** argv);

// A start takes no arguments of its own; the toolkit has taken its own
// (-platform, -display...) by now. Anything left ends the program with a
// usage error.
void check_start_arguments(const QCoreApplication& app);

}  // namespace orvelle
