#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace orvelle {

// The requests a command line may send to the running program, one line per
// connection, and the one-line answers. Nothing else is understood: no paths,
// no free text, so a message can do no more than these three things.
enum class CommandKind { analyze, mode, quit };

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

// The longest request line, newline included; longer input is malformed.
constexpr qsizetype kMaxCommandLength = 64;

// A request line without its newline; nothing when it is not exactly one of
// the known requests.
std::optional<Command> parse_command(QByteArrayView line);

// The request line for `command`, newline included.
QByteArray format_command(const Command& command);

// The answer line for `reply`, newline included, and back.
QByteArray format_reply(Reply reply);
std::optional<Reply> parse_reply(QByteArrayView line);

// The name of the request as the running program reports it ("mode hotkey").
QString describe_command(const Command& command);

}  // namespace orvelle
