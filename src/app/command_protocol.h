#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace orvelle {

// Nothing else is understood: no paths, no free text (never a key), so a
// message can do no more than these things. "reload" follows `--set-key`.
enum class CommandKind { analyze, mode, quit, history, settings, reload };

struct Command {
    CommandKind kind;
    QString mode;  // "auto" or "hotkey" for CommandKind::mode; empty otherwise

    bool operator==(const Command&) const = default;
};

enum class Reply {
    ok,        // done
    no_image,  // analyze: there is no image to show yet
    failed,    // mode: the settings file could not be written
    unknown,   // the message was not understood and was ignored
    busy,      // too many command connections are open; the request was not read
};

// Newline included.
constexpr qsizetype kMaxCommandLength = 64;

// `line` without its newline.
std::optional<Command> parse_command(QByteArrayView line);

QByteArray format_command(const Command& command);

QByteArray format_reply(Reply reply);
std::optional<Reply> parse_reply(QByteArrayView line);

QString describe_command(const Command& command);

}  // namespace orvelle
