#pragma once

#include <QString>
#include <string_view>

namespace orvelle {

// Writes one diagnostic line to standard output and flushes it at once, so a
// terminal or a test reading the pipe sees every line as it is written.
// Control characters other than line feed and tab are written escaped
// ("\x1b", "\u009b"), so text from outside cannot drive a terminal.
void log_line(std::string_view line);
void log_line(const QString& line);
inline void log_line(const char* line) { log_line(std::string_view(line)); }

// The same for standard error: errors that end start-up or escape a handler.
void log_error(std::string_view line);

}  // namespace orvelle
