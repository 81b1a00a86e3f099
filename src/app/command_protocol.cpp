/*
 * Converts commands and replies to and from the one-line text of the command socket.
 * describe_command is the single source of each command's text ("mode auto", "mode hotkey" for
 * mode). format_command appends a newline to it, and parse_command matches a line against the text
 * of each of the seven allowed commands, so anything else, including a mode with another value,
 * yields nullopt.
 */
#include "app/command_protocol.h"

#include "storage/resource_files.h"

#include <utility>

namespace orvelle {
namespace {

// Read in both directions, so a Reply without a row here formats to an empty array and never
// parses.
const std::pair<Reply, QByteArrayView> kReplies[] = {
    {Reply::ok, "ok"},           {Reply::no_image, "no-image"}, {Reply::failed, "failed"},
    {Reply::unknown, "unknown"}, {Reply::busy, "busy"},
};

}  // namespace

std::optional<Command> parse_command(QByteArrayView line) {
    for (const Command& command :
         {Command{CommandKind::analyze, {}}, Command{CommandKind::history, {}},
          Command{CommandKind::quit, {}}, Command{CommandKind::settings, {}},
          Command{CommandKind::reload, {}}, Command{CommandKind::mode, QString(kAutoMode)},
          Command{CommandKind::mode, QString(kHotkeyMode)}}) {
        if (line == describe_command(command).toUtf8()) {
            return command;
        }
    }
    return std::nullopt;
}

QByteArray format_command(const Command& command) {
    return describe_command(command).toUtf8() + '\n';
}

QString describe_command(const Command& command) {
    switch (command.kind) {
        case CommandKind::analyze:
            return QStringLiteral("analyze");
        case CommandKind::quit:
            return QStringLiteral("quit");
        case CommandKind::history:
            return QStringLiteral("history");
        case CommandKind::mode:
            return QStringLiteral("mode ") + command.mode;
        case CommandKind::settings:
            return QStringLiteral("settings");
        case CommandKind::reload:
            return QStringLiteral("reload");
    }
    return {};
}

QByteArray format_reply(Reply reply) {
    for (const auto& [known, word] : kReplies) {
        if (known == reply) {
            return word.toByteArray() + '\n';
        }
    }
    return {};
}

std::optional<Reply> parse_reply(QByteArrayView line) {
    for (const auto& [reply, word] : kReplies) {
        if (line == word) {
            return reply;
        }
    }
    return std::nullopt;
}

}  // namespace orvelle
