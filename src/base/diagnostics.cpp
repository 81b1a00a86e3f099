#include "base/diagnostics.h"

#include <cstdio>
#include <string>

namespace orvelle {
namespace {

void append_escaped(std::string& buffer, const char* format, unsigned value) {
    char escaped[8];
    const int length = std::snprintf(escaped, sizeof escaped, format, value);
    buffer.append(escaped, static_cast<std::size_t>(length));
}

// Lines carry text from outside (an answer, a file name): a terminal must not
// take an escape sequence in it as a command. C1 controls are caught in their
// UTF-8 form.
void append_safe(std::string& buffer, std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
            append_escaped(buffer, "\\x%02x", byte);
        } else if (byte == 0xc2 && i + 1 < line.size() &&
                   static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            append_escaped(buffer, "\\u%04x", static_cast<unsigned char>(line[++i]));
        } else {
            buffer.push_back(line[i]);
        }
    }
}

void write_line(std::FILE* stream, std::string_view line) {
    // One fwrite per line: stdio locks the stream per call, so lines written
    // from several threads never interleave.
    std::string buffer;
    buffer.reserve(line.size() + 1);
    append_safe(buffer, line);
    buffer.push_back('\n');
    std::fwrite(buffer.data(), 1, buffer.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_line(std::string_view line) { write_line(stdout, line); }

void log_line(const QString& line) { write_line(stdout, line.toStdString()); }

void log_error(std::string_view line) { write_line(stderr, line); }

}  // namespace orvelle
