#include "platform/exit_signals.h"

#include "base/diagnostics.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <utility>

namespace orvelle {
namespace {

// The handler only writes a byte into one end; the UI thread reads it from
// the other through a socket notifier.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signal_pipe[0], &byte, 1);
}

// Set after socketpair(): macOS has no SOCK_CLOEXEC. Nothing is started
// before this runs, so no child can inherit the ends in between.
bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

void catch_exit_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0 || !close_on_exec(signal_pipe[0]) ||
        !close_on_exec(signal_pipe[1])) {
        for (int& fd : signal_pipe) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
        log_error("Cannot watch for SIGINT/SIGTERM; they will end the program abruptly");
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A save past a file-size limit then fails with a line saying why,
    // instead of the signal killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Started by a launcher that stops reading its output, the program goes
    // on: a diagnostic line into a closed pipe fails instead of ending it.
    std::signal(SIGPIPE, SIG_IGN);
}

void watch_exit_signals(QObject* parent, std::function<void()> on_signal) {
    if (signal_pipe[1] < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent,
                     [on_signal = std::move(on_signal)] {
                         char byte = 0;
                         [[maybe_unused]] const auto read = ::read(signal_pipe[1], &byte, 1);
                         on_signal();
                     });
}

}  // namespace orvelle
