#pragma once

#include <QString>

#include <optional>

namespace orvelle {

// One line from standard input, without its newline; nothing at the end of
// the input. On a terminal, `prompt` goes to standard error first and the
// line is not echoed, so a secret is not left on the screen. Past 8192 bytes
// the rest of a line is read and dropped, so an overlong line shows as one.
std::optional<QString> read_hidden_line(const char* prompt);

}  // namespace orvelle
