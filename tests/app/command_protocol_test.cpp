// The request lines a command line may send: exactly the known requests are
// understood; everything near them is not.
#include "app/command_protocol.h"

#include <gtest/gtest.h>

namespace orvelle {
namespace {

// Each request is formatted, checked to end in a newline and fit within kMaxCommandLength, then
// parsed back to the same command.
TEST(CommandProtocol, EachRequestComesBackAsItWasSent) {
    for (const Command& command :
         {Command{CommandKind::analyze, {}}, Command{CommandKind::quit, {}},
          Command{CommandKind::history, {}}, Command{CommandKind::mode, QStringLiteral("auto")},
          Command{CommandKind::mode, QStringLiteral("hotkey")}}) {
        const QByteArray line = format_command(command);
        ASSERT_TRUE(line.endsWith('\n'));
        EXPECT_LE(line.size(), kMaxCommandLength);
        // chopped(1) drops the trailing '\n', so the parser gets only the bare request, as a line
        // reader hands it over.
        EXPECT_EQ(parse_command(QByteArrayView(line).chopped(1)), command) << line.constData();
    }
}

TEST(CommandProtocol, AnythingElseIsNotARequest) {
    // Near misses: wrong case, stray or doubled spaces, a carriage return, extra words, unknown
    // modes, a path, and NUL bytes, whose explicit lengths keep the bytes after the NUL.
    const QByteArray rejected[] = {
        "",
        "analyse",
        "ANALYZE",
        " analyze",
        "analyze ",
        "analyze\r",
        "quit now",
        "history ",
        "History",
        "mode",
        "mode ",
        "mode banana",
        "mode auto ",
        "mode  auto",
        "mode auto hotkey",
        "mode Auto",
        "mode ../config.json",
        QByteArray("quit\0", 5),
        QByteArray("mode \0hotkey", 12),
    };
    for (const QByteArray& line : rejected) {
        // Percent-encoding makes spaces, '\r' and NUL readable in the failure message.
        EXPECT_FALSE(parse_command(line)) << line.toPercentEncoding().constData();
    }
}

TEST(CommandProtocol, RepliesAreReadBackAndNothingElseIs) {
    for (const Reply reply :
         {Reply::ok, Reply::no_image, Reply::failed, Reply::unknown, Reply::busy}) {
        // The same round trip as for commands: the formatted reply, minus its last byte, parses
        // back to that reply.
        EXPECT_EQ(parse_reply(QByteArrayView(format_reply(reply)).chopped(1)), reply);
    }
    EXPECT_FALSE(parse_reply("OK"));
    EXPECT_FALSE(parse_reply(""));
    // A reply still carrying its newline is rejected, so callers must strip it first.
    EXPECT_FALSE(parse_reply("ok\n"));
}

}  // namespace
}  // namespace orvelle
