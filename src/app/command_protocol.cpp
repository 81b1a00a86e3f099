#include "app/command_protocol.h"

#include "storage/resource_files.h"

namespace orvelle {

std::optional<Command> parse_command(QByteArrayView line) {
    if (line == "analyze") {
        return Command{CommandKind::analyze, {}};
    }
    if (line == "quit") {
        return Command{CommandKind::quit, {}};
    }
    if (line == "mode auto") {
        return Command{CommandKind::mode, QString(kAutoMode)};
    }
    if (line == "mode hotkey") {
        return Command{CommandKind::mode, QString(kHotkeyMode)};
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
        case CommandKind::mode:
            return QStringLiteral("mode ") + command.mode;
    }
    return {};
}

QByteArray format_reply(Reply reply) {
    switch (reply) {
        case Reply::ok:
            return QByteArrayLiteral("ok\n");
        case Reply::no_image:
            return QByteArrayLiteral("no-image\n");
        case Reply::failed:
            return QByteArrayLiteral("failed\n");
        case Reply::unknown:
            return QByteArrayLiteral("unknown\n");
        case Reply::busy:
            return QByteArrayLiteral("busy\n");
    }
    return {};
}

std::optional<Reply> parse_reply(QByteArrayView line) {
    for (const Reply reply :
         {Reply::ok, Reply::no_image, Reply::failed, Reply::unknown, Reply::busy}) {
        if (format_reply(reply).chopped(1) == line) {
            return reply;
        }
    }
    return std::nullopt;
}

}  // namespace orvelle
