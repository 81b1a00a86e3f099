#include "support/captured_output.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace orvelle::test {
namespace {

// Points `stream`'s file descriptor at a temporary file until destroyed, even
// when the action throws. A file rather than a pipe: a pipe would block a
// writer once its buffer is full, and nobody reads it until the action ends.
class Redirection final {
public:
    explicit Redirection(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = ::dup(fd_);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), fd_) < 0) {
            if (file_ != nullptr) std::fclose(file_);
            if (saved_ >= 0) ::close(saved_);
            throw std::runtime_error("cannot redirect an output stream");
        }
    }
    ~Redirection() {
        restore();
        std::fclose(file_);
    }
    Redirection(const Redirection&) = delete;
    Redirection& operator=(const Redirection&) = delete;

    // Restores the stream and gives what was written to it meanwhile.
    std::string take() {
        restore();
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, file_)) {
            text.append(buffer, count);
        }
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stream_);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* stream_;
    int fd_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

std::string captured(std::FILE* stream, const std::function<void()>& action) {
    Redirection redirection(stream);
    action();
    return redirection.take();
}

}  // namespace

std::string captured_stdout(const std::function<void()>& action) {
    return captured(stdout, action);
}

QStringList stdout_lines(const std::function<void()>& action) {
    return QString::fromStdString(captured_stdout(action))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::string captured_stderr(const std::function<void()>& action) {
    return captured(stderr, action);
}

}  // namespace orvelle::test
