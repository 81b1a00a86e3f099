/*
 * Reads one line from standard input, with echo off while stdin is a terminal, then restores the
 * saved settings.
 */
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace orvelle {

std::optional<QString> read_hidden_line(const char* prompt) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    std::string line;
    bool got = false;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        got = true;
        if (c == '\n') break;
        // Keeps at most 8193 bytes, one past the limit, so the line still reads as too long; the
        // rest is discarded.
        if (line.size() <= 8192) line.push_back(static_cast<char>(c));
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // Empty only when input ended before any character; a bare newline gives an empty string.
    if (!got) return std::nullopt;
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

}  // namespace orvelle
