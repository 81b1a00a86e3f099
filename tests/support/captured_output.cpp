#include "support/captured_output.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace orvelle::test {
namespace {

// Points `stream`'s file descriptor into a pipe until destroyed, even when
// the action throws. A thread empties the pipe as it fills, so no writer
// blocks however much it writes. A pipe rather than a file: a test may limit
// the size of the files the process writes.
class Redirection final {
public:
    explicit Redirection(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
        flush();
        if (::pipe(data_) != 0 || ::pipe(wake_) != 0) {
            close_all();
            throw std::runtime_error("cannot make a pipe for the captured output");
        }
        saved_ = ::dup(fd_);
        if (saved_ < 0 || ::dup2(data_[1], fd_) < 0) {
            close_all();
            throw std::runtime_error("cannot redirect an output stream");
        }
        reader_ = std::thread([this] { read_until_woken(); });
    }
    ~Redirection() { restore(); }
    Redirection(const Redirection&) = delete;
    Redirection& operator=(const Redirection&) = delete;

    // Restores the stream and gives what was written to it meanwhile.
    std::string take() {
        restore();
        return std::move(text_);
    }

private:
    void flush() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stream_);
    }

    void restore() {
        if (saved_ < 0) return;
        flush();
        ::dup2(saved_, fd_);
        // Everything written so far is in the pipe: the reader takes what is
        // left and ends. It does not wait for the pipe to close, since a child
        // started meanwhile may still hold it open.
        const char wake = 0;
        while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
        }
        reader_.join();
        close_all();
    }

    void read_until_woken() {
        std::array<char, 4096> buffer;
        bool woken = false;
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{data_[0], POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
            const int ready = ::poll(fds.data(), woken ? 1 : 2, woken ? 0 : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;  // woken and the pipe is empty
            if (!woken && fds[1].revents != 0) woken = true;
            if (fds[0].revents == 0) continue;
            const ssize_t count = ::read(data_[0], buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
            text_.append(buffer.data(), static_cast<std::size_t>(count));
        }
    }

    void close_all() {
        for (int* fd : {&data_[0], &data_[1], &wake_[0], &wake_[1], &saved_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    std::FILE* stream_;
    int fd_;
    int data_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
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
