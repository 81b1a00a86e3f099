#pragma once

class QCoreApplication;

namespace orvelle {

// Before any application object exists: a command needs no display. Wrong
// arguments count as a command too.
bool is_command_invocation(int argc, char** argv);

// 0 when done, 3 when it needs the running program and none runs, else 1.
int run_command_line(int argc, char** argv);

// Qt has taken its own arguments by now; anything left is a usage error.
void check_start_arguments(const QCoreApplication& app);

}  // namespace orvelle
