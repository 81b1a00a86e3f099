#pragma once

#include <QString>

#include <optional>

namespace orvelle {

// On a terminal the line is not echoed, so a secret is not left on the
// screen. Past 8192 bytes the rest is dropped: the line still shows as too
// long, and memory stays bounded.
std::optional<QString> read_hidden_line(const char* prompt);

}  // namespace orvelle
