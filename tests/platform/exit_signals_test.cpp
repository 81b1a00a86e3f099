// SIGINT and SIGTERM caught for real in this process: each becomes one call
// on the UI thread, the process lives on, and the descriptors the catching
// opens are closed in any program started later (close-on-exec). Needs no
// display and nothing of Linux, so the macOS build runs it too.
#include "platform/exit_signals.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace orvelle {
namespace {

// Runs the event loop until `condition` holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The process's open descriptors, sorted; /dev/fd lists them on Linux and
// macOS alike.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST(ExitSignals, EachSignalIsOneCallOnTheUiThreadAndTheirSocketIsClosedOnExec) {
    const std::vector<int> before = open_descriptors();
    ASSERT_FALSE(before.empty()) << "cannot list /dev/fd";
    catch_exit_signals();
    const std::vector<int> after = open_descriptors();
    std::vector<int> opened;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(opened));
    ASSERT_EQ(opened.size(), 2u) << "the two ends of one socket pair";
    for (const int fd : opened) {
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " would leak into a child";
    }

    int argc = 1;
    char name[] = "exit_signals_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QObject receiver;
    int calls = 0;
    std::thread::id caller;
    watch_exit_signals(&receiver, [&] {
        ++calls;
        caller = std::this_thread::get_id();
    });
    for (const int signal : {SIGTERM, SIGINT, SIGTERM}) {
        const int expected = calls + 1;
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        EXPECT_TRUE(wait_until([&] { return calls == expected; }, 5000))
            << "signal " << signal << " gave " << calls << " calls";
    }
    EXPECT_EQ(caller, std::this_thread::get_id());

    // SIGPIPE is ignored: a write into a pipe nobody reads fails instead of
    // ending the process.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    const char byte = 0;
    EXPECT_EQ(::write(pipe_fds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace orvelle
