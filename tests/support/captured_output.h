#pragma once

// What a piece of code writes to standard output or standard error while it
// runs. The file descriptor itself is redirected, so every writer is caught:
// log_line's fwrite, std::cout, printf, and threads other than the caller's.

#include <QStringList>

#include <functional>
#include <string>

namespace orvelle::test {

// Everything written to standard output while `action` ran, as written.
std::string captured_stdout(const std::function<void()>& action);
// The same, split into lines (without their line feeds; empty lines dropped).
QStringList stdout_lines(const std::function<void()>& action);
// Everything written to standard error while `action` ran.
std::string captured_stderr(const std::function<void()>& action);

}  // namespace orvelle::test
