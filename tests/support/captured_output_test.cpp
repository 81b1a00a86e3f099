// The capture every test of a diagnostic line relies on: a writer it missed
// would make those tests pass on silence or fail on noise.
#include "support/captured_output.h"
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvelle::test {
namespace {

struct Writer {
    const char* name;
    void (*write)();
    std::string expected;
};

class EveryWriter : public testing::TestWithParam<Writer> {};

TEST_P(EveryWriter, IsCapturedAndTheStreamRestored) {
    EXPECT_EQ(captured_stdout(GetParam().write), GetParam().expected);
    // Restored: nothing more lands in a capture that is over.
    EXPECT_EQ(captured_stdout([] {}), "");
}

INSTANTIATE_TEST_SUITE_P(
    Writers, EveryWriter,
    testing::Values(Writer{"log_line", [] { log_line("Current trigger mode: auto"); },
                           "Current trigger mode: auto\n"},
                    Writer{"cout",
                           [] {
                               std::cout << "un"
                                         << "flushed";
                           },
                           "unflushed"},
                    Writer{"printf", [] { std::printf("%d lines", 2); }, "2 lines"},
                    Writer{"write", [] { EXPECT_EQ(::write(STDOUT_FILENO, "raw", 3), 3); }, "raw"},
                    Writer{"another_thread",
                           [] { std::thread([] { log_line("from a worker"); }).join(); },
                           "from a worker\n"},
                    // Far more than a pipe holds: the writer must not block.
                    Writer{"four_megabytes",
                           [] {
                               const std::string line(1023, 'x');
                               for (int i = 0; i < 4096; ++i) log_line(line);
                           },
                           [] {
                               std::string all;
                               for (int i = 0; i < 4096; ++i) all += std::string(1023, 'x') + '\n';
                               return all;
                           }()}),
    [](const auto& info) { return info.param.name; });

TEST(CapturedOutput, LinesStderrAndNesting) {
    std::string errors;
    const QStringList lines = stdout_lines([&] {
        log_line("一");
        errors = captured_stderr([] {
            log_error("boom");
            log_line("二");
        });
    });
    EXPECT_EQ(lines, (QStringList{QStringLiteral("一"), QStringLiteral("二")}));
    EXPECT_EQ(errors, "boom\n");
}

TEST(CapturedOutput, AnExceptionRestoresTheStream) {
    EXPECT_THROW(captured_stdout([] {
                     log_line("before the throw");
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_EQ(captured_stdout([] { log_line("after"); }), "after\n");
}

// A program started during the capture inherits the redirected stream and
// outlives it: the capture still ends.
TEST(CapturedOutput, EndsWhileAChildStillHoldsTheStream) {
    pid_t child = -1;
    const std::string output = captured_stdout([&] {
        log_line("started a child");
        char sleep[] = "sleep";
        char seconds[] = "300";
        char* arguments[] = {sleep, seconds, nullptr};
        ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, arguments, environ), 0);
    });
    EXPECT_EQ(output, "started a child\n");
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvelle::test
