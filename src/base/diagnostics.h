#pragma once

#include <QString>
#include <string_view>

namespace orvelle {

// Flushed at once, so a test reading the pipe sees every line as written.
// Control characters are escaped, so text from outside cannot drive a
// terminal.
void log_line(std::string_view line);
void log_line(const QString& line);
inline void log_line(const char* line) { log_line(std::string_view(line)); }

// For errors that end start-up or escape a handler.
void log_error(std::string_view line);

}  // namespace orvelle
