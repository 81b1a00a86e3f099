#include "base/diagnostics.h"

#include <cstdio>
#include <string>

namespace orvelle {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
    // One fwrite per line: stdio locks the stream per call, so lines written
    // from several threads never interleave.
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::fwrite(buffer.data(), 1, buffer.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_line(std::string_view line) { write_line(stdout, line); }

void log_line(const QString& line) { write_line(stdout, line.toStdString()); }

void log_error(std::string_view line) { write_line(stderr, line); }

}  // namespace orvelle
