/*
 * Runs the program as a one-shot command. is_command_invocation judges raw argv before any
 * application object exists. run_command_line parses the options and either acts locally, for
 * --autostart and --set-key, or sends one Command to the instance running for this user, resource
 * folder and display, turning its reply into printed text and an exit status.
 * check_start_arguments serves a normal start and rejects whatever the toolkit left. A --mode
 * request with nothing running saves the mode instead of failing.
 */
#include "app/command_line.h"

#include "app/autostart.h"
#include "app/command_protocol.h"
#include "app/single_instance.h"
#include "platform/terminal.h"
#include "storage/key_store.h"
#include "storage/resource_files.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSet>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#ifndef ORVELLE_VERSION
#define ORVELLE_VERSION "unknown"
#endif

namespace orvelle {
namespace {

// Exit status when the running program is needed and no lock holder is found; mode requests avoid
// it by saving the mode instead.
constexpr int kNotRunning = 3;

// Flushed per line so each message reaches a pipe before the next step, such as a blocking wait on
// the socket.
void print(const QString& line) {
    std::fputs(qUtf8Printable(line + u'\n'), stdout);
    std::fflush(stdout);
}

void print_error(const QString& line) {
    std::fputs(qUtf8Printable(line + u'\n'), stderr);
    std::fflush(stderr);
}

// The option texts double as the --help output; mode and autostart take a value, the others are
// flags.
struct Options {
    QCommandLineOption analyze{QStringLiteral("analyze"),
                               QStringLiteral("Open the prompt window for the last copied image "
                                              "in the running Orvelle, whatever the mode.")};
    QCommandLineOption mode{QStringLiteral("mode"),
                            QStringLiteral("Set the trigger mode: auto or hotkey."),
                            QStringLiteral("auto|hotkey")};
    QCommandLineOption quit{QStringLiteral("quit"), QStringLiteral("End the running Orvelle.")};
    QCommandLineOption history{QStringLiteral("history"),
                               QStringLiteral("Open the history window in the running Orvelle.")};
    QCommandLineOption settings{QStringLiteral("settings"),
                                QStringLiteral("Open the settings window of the running Orvelle.")};
    QCommandLineOption set_key{
        QStringLiteral("set-key"),
        QStringLiteral("Read an API key from standard input (one line, not echoed on a terminal) "
                       "and store it in the system's secret store, else in resources/key.json; "
                       "a running Orvelle uses it for its next request.")};
    QCommandLineOption autostart{QStringLiteral("autostart"),
                                 QStringLiteral("Start Orvelle at login (on) or not (off)."),
                                 QStringLiteral("on|off")};

    // QCommandLineParser::process prints and exits for --help, --version and unknown options,
    // before run_command_line's own checks.
    void add_to(QCommandLineParser& parser) const {
        parser.setApplicationDescription(QStringLiteral(
            "Orvelle watches the clipboard and analyses copied images with a vision model.\n"
            "Without options it starts (once per user, resource folder and display); the "
            "options talk to the Orvelle running for the current folder and display."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({analyze, mode, quit, history, settings, set_key, autostart});
    }
};

// Decoded with the local 8-bit codec, as is_command_invocation reads argv, so both judge the same
// text.
QStringList arguments_of(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// reload is only sent after --set-key, so it falls through to the new-key message.
QString done_message(const Command& command) {
    switch (command.kind) {
        case CommandKind::analyze:
            return QStringLiteral("Orvelle opens the prompt window for the last image");
        case CommandKind::mode:
            return QStringLiteral("Orvelle's trigger mode is now: %1").arg(command.mode);
        case CommandKind::quit:
            return QStringLiteral("Orvelle is quitting");
        case CommandKind::history:
            return QStringLiteral("Orvelle opens the history window");
        case CommandKind::settings:
            return QStringLiteral("Orvelle opens its settings window");
        case CommandKind::reload:
            break;
    }
    return QStringLiteral("The running Orvelle uses the new key from its next request");
}

int send(const Command& command) {
    QString error;
    const auto address = instance_address(resource_folder(), current_display(), &error);
    // No address, such as when no per-user runtime folder exists or its orvelle folder cannot be
    // made, fails before any connection is tried.
    if (!address) {
        print_error(QStringLiteral("Cannot reach Orvelle: %1").arg(error));
        return 1;
    }
    const SendOutcome outcome = send_command(*address, command);
    if (outcome.status == SendOutcome::Status::not_running) {
        if (command.kind == CommandKind::mode) {
            // Nothing runs to be told: the file is what the next start reads.
            return save_trigger_mode(command.mode) ? 0 : 1;
        }
        print_error(QStringLiteral("Orvelle is not running for this folder and display"));
        return kNotRunning;
    }
    if (outcome.status == SendOutcome::Status::no_answer) {
        print_error(QStringLiteral("Orvelle is running but did not answer: %1").arg(outcome.error));
        return 1;
    }
    // Reply::unknown, and any value outside the enum, reach the shared not-understood message
    // below the switch.
    switch (outcome.reply) {
        case Reply::ok:
            print(done_message(command));
            return 0;
        case Reply::no_image:
            print(QStringLiteral("Orvelle has no image to analyze yet"));
            return 0;
        case Reply::failed:
            print_error(
                QStringLiteral("Orvelle could not save the trigger mode; its output says why"));
            return 1;
        case Reply::busy:
            print_error(QStringLiteral(
                "Orvelle is busy with other command-line requests; try again in a moment"));
            return 1;
        case Reply::unknown:
            break;
    }
    print_error(QStringLiteral("Orvelle did not understand the request"));
    return 1;
}

// The exit status reflects only the storing of the key: after a successful save it is 0 whether or
// not an instance runs or answers.
int set_key_from_input() {
    const std::optional<QString> line = read_hidden_line("API Key: ");
    // Whitespace-only input counts as no key, but a non-blank line goes to save_key as read,
    // untrimmed.
    if (!line || line->trimmed().isEmpty()) {
        print_error(
            QStringLiteral("No key given: --set-key reads the key from one line of "
                           "standard input"));
        return 1;
    }
    const KeySaved saved = save_key(*line);
    if (!saved.ok) {
        print_error(saved.message);
        return 1;
    }
    print(saved.message);
    // A running Orvelle reads the key again; the key itself never travels.
    QString error;
    const auto address = instance_address(resource_folder(), current_display(), &error);
    // No address, nothing running, or an answer other than ok prints nothing more, since the key
    // is already saved.
    if (address) {
        const SendOutcome outcome = send_command(*address, Command{CommandKind::reload, {}});
        if (outcome.status == SendOutcome::Status::answered && outcome.reply == Reply::ok) {
            print(done_message(Command{CommandKind::reload, {}}));
        } else if (outcome.status == SendOutcome::Status::no_answer) {
            print_error(QStringLiteral("Orvelle is running but did not answer: %1; it uses the "
                                       "new key once restarted")
                            .arg(outcome.error));
        }
    }
    return 0;
}

}  // namespace

// Example: `orvelle -platform xcb` skips xcb together with -platform and returns false, a normal
// start. `orvelle --quit`, `orvelle -h` or a bare word such as `orvelle foo` returns true at the
// first such argument, so bad arguments also reach the parser, which reports them.
bool is_command_invocation(int argc, char** argv) {
    // The toolkit's own start options are single-dash words (-platform xcb,
    // -display :1); everything else is ours.
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (!argument.startsWith(u'-') || argument.startsWith(QLatin1String("--")) ||
            argument == QLatin1String("-h") || argument == QLatin1String("-v") ||
            argument == QLatin1String("-?")) {
            return true;
        }
        // A toolkit option's value (-platform xcb) is skipped with it.
        if (i + 1 < argc && argv[i + 1][0] != '-') {
            ++i;
        }
    }
    return false;
}

// A QCoreApplication is enough here, so no display connection is opened for a command.
int run_command_line(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvelle"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVELLE_VERSION));

    Options options;
    QCommandLineParser parser;
    options.add_to(parser);
    parser.process(arguments_of(argc, argv));

    // One command, though it may be given more than once.
    const QStringList given = parser.optionNames();
    // optionNames lists each occurrence, so `--quit --quit` has one distinct name and passes,
    // while `--quit --history` has two and fails; any positional word fails too.
    if (QSet<QString>(given.begin(), given.end()).size() != 1 ||
        !parser.positionalArguments().isEmpty()) {
        print_error(
            QStringLiteral("Give one of --analyze, --mode, --quit, --history, --settings, "
                           "--set-key or --autostart, or nothing to start Orvelle (see --help)"));
        return 1;
    }

    // With exactly one distinct option set, only one of these branches can match, so their order
    // does not change the result.
    if (parser.isSet(options.autostart)) {
        const QString value = parser.value(options.autostart);
        if (value != QLatin1String("on") && value != QLatin1String("off")) {
            print_error(QStringLiteral("--autostart takes on or off"));
            return 1;
        }
        QString message;
        const bool done =
            value == QLatin1String("on") ? enable_autostart(&message) : disable_autostart(&message);
        done ? print(message) : print_error(message);
        return done ? 0 : 1;
    }
    if (parser.isSet(options.mode)) {
        const QString value = parser.value(options.mode);
        // Checked before sending, so a bad value is neither sent nor, with nothing running, saved
        // as the trigger mode.
        if (value != kAutoMode && value != kHotkeyMode) {
            print_error(QStringLiteral("--mode takes auto or hotkey"));
            return 1;
        }
        return send(Command{CommandKind::mode, value});
    }
    if (parser.isSet(options.set_key)) {
        return set_key_from_input();
    }
    // Reaching the end means the single option given is --quit, the only one left.
    for (const auto& [option, kind] : {std::pair{&options.analyze, CommandKind::analyze},
                                       std::pair{&options.history, CommandKind::history},
                                       std::pair{&options.settings, CommandKind::settings}}) {
        if (parser.isSet(*option)) {
            return send(Command{kind, {}});
        }
    }
    return send(Command{CommandKind::quit, {}});
}

// Exits with status 1 instead of returning, so the caller never goes on with unrecognised
// arguments; arguments() holds the program name first, hence mid(1).
void check_start_arguments(const QCoreApplication& app) {
    const QStringList rest = app.arguments().mid(1);
    if (!rest.isEmpty()) {
        print_error(QStringLiteral("Unknown arguments: %1 (see --help)").arg(rest.join(u' ')));
        std::exit(1);
    }
}

}  // namespace orvelle
