// What reaches a terminal through the diagnostic lines: text from outside
// (an answer, a file name) must not be able to drive the terminal.
#include "base/diagnostics.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <string>

namespace orvelle {
namespace {

using test::captured_stderr;
using test::captured_stdout;

struct LineCase {
    const char* name;
    std::string line;
    std::string written;  // without the closing line feed
};

class DiagnosticLine : public testing::TestWithParam<LineCase> {};

TEST_P(DiagnosticLine, WritesControlCharactersEscaped) {
    const LineCase& c = GetParam();
    EXPECT_EQ(captured_stdout([&] { log_line(std::string_view(c.line)); }), c.written + "\n");
    EXPECT_EQ(captured_stdout([&] { log_line(QString::fromStdString(c.line)); }), c.written + "\n");
    EXPECT_EQ(captured_stderr([&] { log_error(c.line); }), c.written + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticLine,
    testing::Values(
        LineCase{"plain", "Displaying Result: a cat", "Displaying Result: a cat"},
        LineCase{"line_feed_and_tab_kept", "one\ntwo\tthree", "one\ntwo\tthree"},
        LineCase{"chinese_kept", "分析中：正在分析中，请稍候", "分析中：正在分析中，请稍候"},
        // A window title set through OSC, the bell, then clear screen and home.
        LineCase{"osc_bel_csi",
                 "a\x1b]0;owned\x07"
                 "b\x1b[2J\x1b[H",
                 "a\\x1b]0;owned\\x07b\\x1b[2J\\x1b[H"},
        LineCase{"carriage_return_backspace_delete", "ok\rfake\b\x7f", "ok\\x0dfake\\x08\\x7f"},
        LineCase{"nul", std::string("a\0b", 3), "a\\x00b"},
        // U+009B, the one-character CSI, and U+0085 (next line).
        LineCase{"c1_controls",
                 "x\xc2\x9b"
                 "2Jy\xc2\x85z",
                 "x\\u009b2Jy\\u0085z"},
        // Characters near the controls stay as they are.
        LineCase{"latin1_kept",
                 "caf\xc3\xa9 \xc2\xa0"
                 "end",
                 "caf\xc3\xa9 \xc2\xa0"
                 "end"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvelle
