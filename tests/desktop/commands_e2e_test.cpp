// One program per user, resource folder and display, and the command line
// that talks to it: the real build/orvelle on a private display, real
// temporary resource folders, the real socket in the test's runtime folder.
#include "app/single_instance.h"
#include "fake_service/fake_service.h"
#include "support/orvelle_process.h"
#include "support/program_lines.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace orvelle {
namespace {

using namespace test;

// The only line a start writes when another program already serves the same folder and display;
// two tests compare it against a whole transcript, so any extra line from a losing start fails
// them.
const QString kAlreadyRunning = QStringLiteral("Orvelle is already running");
// Counted once per bad connection in the garbage test, so each malformed message must produce
// exactly one such line, whatever its bytes.
const QString kMalformed = QStringLiteral("Ignored a malformed message on the command socket");
// Ends in a newline because it is compared with a command's whole standard error, while the other
// two strings are compared with single lines of program output.
const QString kNotRunning = QStringLiteral("Orvelle is not running for this folder and display\n");

// Each test gets its own temporary resource folder, so its program's socket address, derived from
// folder and display, differs from every other test's.
class Commands : public testing::Test {
protected:
    // The folder gets what the program needs to start, and the clipboard gets text, so a start's
    // first check does not meet an image left from an earlier test.
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        put_text_on_clipboard(QStringLiteral("no image"));
    }

    // Waits for the listening line with EXPECT rather than ASSERT: a program that never listens is
    // still returned, and the failure is reported with its transcript.
    std::unique_ptr<OrvelleProcess> start_program(const QString& folder) {
        auto app = std::make_unique<OrvelleProcess>(folder);
        EXPECT_TRUE(app->wait_for_line(kListening)) << app->transcript().toStdString();
        return app;
    }
    std::unique_ptr<OrvelleProcess> start_program() { return start_program(folder_.path()); }

    // Runs the command line against the fixture's folder on the current display; the result holds
    // exit code, standard output and standard error.
    CommandRun command(const QStringList& arguments) {
        return run_orvelle(folder_.path(), arguments);
    }

    // Builds the same address the program uses from folder and display; on failure the error text
    // is dropped and an empty path is returned, which later connections simply fail on.
    QString socket_path() const {
        QString error;
        const auto address = instance_address(folder_.path(), current_display(), &error);
        return address ? address->socket_path : QString();
    }

    // The line the program writes at the next clipboard check after `after`.
    static QString next_check(OrvelleProcess& app, qsizetype after) {
        // Stays empty if wait_until gives up, so a caller comparing it to an expected line sees
        // the miss as a plain mismatch.
        QString found;
        wait_until([&] {
            // Starts past `after` so a check line written before the change is never taken; the
            // whole tail is rescanned on each poll because lines keep arriving.
            for (qsizetype i = after + 1; i < app.lines().size(); ++i) {
                if (app.lines()[i].startsWith(kCheckPrefix)) {
                    found = app.lines()[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    TempResourceFolder folder_;
};

TEST_F(Commands, ASecondStartSaysSoAndLeavesTheFirstRunning) {
    auto first = start_program();
    // Snapshot taken before the second start, so the later prefix comparison shows the first
    // program's earlier output stayed as it was.
    const QStringList first_lines = first->lines();

    // Same folder and same display as the first, so the second start must find the first and end
    // with exit code 0, not an error.
    OrvelleProcess second(folder_.path());
    EXPECT_EQ(second.wait_for_exit(), 0) << second.transcript().toStdString();
    EXPECT_EQ(second.lines(), QStringList{kAlreadyRunning});

    // The first goes on as before and still takes requests.
    EXPECT_TRUE(first->running());
    // Compares only the lines captured before, so lines the first program writes later do not fail
    // the test.
    EXPECT_EQ(first->lines().mid(0, first_lines.size()), first_lines);
    // A quit that reaches the first program and ends it shows it still takes requests after the
    // refused start.
    const CommandRun quit = command({QStringLiteral("--quit")});
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
    EXPECT_EQ(first->wait_for_exit(), 0) << first->transcript().toStdString();
}

TEST_F(Commands, OfSeveralStartsAtOnceExactlyOneRuns) {
    std::vector<std::unique_ptr<OrvelleProcess>> starts;
    // All four start before any is waited on, so they race for the same address.
    for (int i = 0; i < 4; ++i) {
        starts.push_back(std::make_unique<OrvelleProcess>(folder_.path()));
    }
    int running = 0;
    for (auto& start : starts) {
        // Each start either exits or prints the listening line exactly once; up to 30 seconds,
        // since four programs start at once.
        ASSERT_TRUE(wait_until(
            [&] { return !start->running() || start->count_lines(kListening) == 1; }, 30s))
            << start->transcript().toStdString();
        // A start still running here has printed the listening line, so it is the one that won the
        // race.
        if (start->running()) {
            ++running;
        } else {
            EXPECT_EQ(start->wait_for_exit(), 0) << start->transcript().toStdString();
            // Every losing start writes the single already-running line and nothing else.
            EXPECT_EQ(start->lines(), QStringList{kAlreadyRunning});
        }
    }
    EXPECT_EQ(running, 1);
}

TEST_F(Commands, AStartAfterTheFirstWasKilledRunsAndTakesRequests) {
    auto first = start_program();
    first->kill();
    // A killed program reports -1 here, unlike the 0 of an orderly exit.
    ASSERT_EQ(first->wait_for_exit(), -1);
    // Ensures the socket file really was left behind, so the next start is tested against a stale
    // socket and not an empty folder.
    ASSERT_TRUE(QFile::exists(socket_path())) << "the killed program left no socket to clean up";

    auto second = start_program();
    // The second start must treat the stale socket as nobody's and take the address, not report
    // another instance.
    EXPECT_EQ(second->count_lines(kAlreadyRunning), 0) << second->transcript().toStdString();
    // The mode request, answered and acted on, shows the new program serves the reclaimed socket.
    const CommandRun mode = command({QStringLiteral("--mode"), QStringLiteral("hotkey")});
    EXPECT_EQ(mode.exit_code, 0) << mode.describe().toStdString();
    EXPECT_TRUE(second->wait_for_line(QStringLiteral("Trigger mode changed to: hotkey")))
        << second->transcript().toStdString();
}

TEST_F(Commands, ProgramsOfTwoResourceFoldersRunSideBySide) {
    TempResourceFolder other;
    other.add_icon();
    other.add_key();
    auto first = start_program();
    auto second = start_program(other.path());
    // Different folders give different addresses, so both programs listen and neither calls the
    // other running.
    EXPECT_EQ(second->count_lines(kAlreadyRunning), 0) << second->transcript().toStdString();

    // A request reaches the program of its own folder only.
    const CommandRun quit = run_orvelle(other.path(), {QStringLiteral("--quit")});
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
    EXPECT_EQ(second->wait_for_exit(), 0) << second->transcript().toStdString();
    // The first program got no quit line and still runs, so the request went to the other folder's
    // socket only.
    EXPECT_TRUE(first->running());
    EXPECT_EQ(first->count_lines(QStringLiteral("Command received: quit")), 0);
}

// A second X display of our own, for as long as the object lives.
class SecondDisplay final {
public:
    SecondDisplay() {
        // -displayfd 1 makes Xvfb write the display number it picked to its standard output once
        // ready; -noreset keeps the server from resetting when its last client leaves.
        server_.start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
             QStringLiteral("tcp"), QStringLiteral("-noreset")});
        // Up to 10 seconds for the process to start, then up to 30 for the display number; a throw
        // ends the test with an error.
        if (!server_.waitForStarted(10000) ||
            !wait_until([&] { return server_.canReadLine(); }, 30s)) {
            throw std::runtime_error("Xvfb did not start");
        }
        // The number read from Xvfb becomes a display name such as ":5", trimmed of its newline.
        name_ = u':' + QString::fromUtf8(server_.readLine()).trimmed();
    }
    ~SecondDisplay() {
        // Terminates the server and waits up to 5 seconds, so each test's display is gone before
        // the next.
        server_.terminate();
        server_.waitForFinished(5000);
    }
    // The system environment with DISPLAY pointed at this server, for both the program and the
    // command line run against it.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), name_);
        return environment;
    }

private:
    QProcess server_;
    QString name_;
};

TEST_F(Commands, ProgramsOfTwoDisplaysRunSideBySide) {
    SecondDisplay display;
    auto first = start_program();
    // Same folder as the first, but the address also depends on the display, so this program must
    // listen rather than find the first running.
    OrvelleProcess second(folder_.path(), {}, display.environment());
    ASSERT_TRUE(second.wait_for_line(kListening)) << second.transcript().toStdString();
    EXPECT_EQ(second.count_lines(kAlreadyRunning), 0);

    // Each display's command line reaches the program on that display.
    const CommandRun quit =
        run_orvelle(folder_.path(), {QStringLiteral("--quit")}, display.environment());
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
    EXPECT_EQ(second.wait_for_exit(), 0) << second.transcript().toStdString();
    EXPECT_TRUE(first->running());
    EXPECT_EQ(first->count_lines(QStringLiteral("Command received: quit")), 0);
}

// After quitting, the program may still be ending (its workers dropping the
// requests in flight); it no longer counts as running, so a new start runs
// and a command does not wait for an answer that will not come.
TEST_F(Commands, AProgramWaitingForAnAnalysisAfterQuitDoesNotBlockTheNextStart) {
    FakeService service;
    // The service answers only after 60 seconds, so the analysis request is still in flight when
    // quit arrives.
    service.set_default(test::Reply::answer("too late to show").after_ms(60000));
    folder_.write(QStringLiteral("config.json"), service.config_json("auto"));
    auto first = start_program();
    // In auto mode the new image opens the prompt window the next steps press Return in.
    put_image_on_clipboard(square(Qt::darkYellow));
    const QString prompt_window = wait_for_window_titled(kPromptTitle);
    ASSERT_FALSE(prompt_window.isEmpty()) << first->transcript().toStdString();
    // Focus is synced before the key press so Return reaches the prompt window and sends the
    // request.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    // The request must have reached the service before quitting, so the program really has an
    // analysis waiting.
    ASSERT_TRUE(service.wait_for_requests(1, 15s)) << first->transcript().toStdString();

    const CommandRun quit = command({QStringLiteral("--quit")});
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
    ASSERT_TRUE(first->wait_for_line(QStringLiteral("Command received: quit")));

    // Exit code 3 is the not-running result, as in the nothing-running cases: the quitting program
    // no longer answers even if it has not yet exited.
    const CommandRun again = command({QStringLiteral("--quit")});
    EXPECT_EQ(again.exit_code, 3) << again.describe().toStdString();
    // The new start must take the address while the first may still be ending.
    auto second = start_program();
    EXPECT_EQ(second->count_lines(kAlreadyRunning), 0) << second->transcript().toStdString();
    // The first program still ends with exit code 0 despite the unanswered request.
    EXPECT_EQ(first->wait_for_exit(), 0) << first->transcript().toStdString();
}

// The program keeps a limited number of command connections open at once;
// past it a command line is told the program is busy, not that it failed.
TEST_F(Commands, AFullSocketSaysTheProgramIsBusyAndFreedSlotsServeAgain) {
    auto app = start_program();
    // Connections that send nothing hold their slots until the program drops
    // them (after ten seconds); sixteen fill every slot.
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(socket_path());
        // Each idle connection must be accepted, so all sixteen slots are held before the commands
        // below.
        ASSERT_TRUE(idle.back()->waitForConnected(2000)) << i;
    }
    // Snapshot used to show the refused mode command wrote nothing.
    const QByteArray config_before = folder_.read(QStringLiteral("config.json"));

    for (const QStringList& arguments :
         {QStringList{QStringLiteral("--mode"), QStringLiteral("hotkey")},
          QStringList{QStringLiteral("--analyze")}}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const CommandRun busy = command(arguments);
        // Busy ends with exit code 1, not the 3 of a program that is not running, so a caller can
        // tell the two apart.
        EXPECT_EQ(busy.exit_code, 1) << busy.describe().toStdString();
        EXPECT_EQ(busy.standard_error,
                  QStringLiteral("Orvelle is busy with other command-line requests; try again "
                                 "in a moment\n"))
            << busy.describe().toStdString();
        EXPECT_EQ(busy.standard_output, QString()) << busy.describe().toStdString();
    }
    // Neither the file nor the program's output shows the refused mode change, so being busy
    // carried nothing out.
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")), config_before);
    EXPECT_EQ(app->count_lines(QStringLiteral("Command received: mode hotkey")), 0);

    // Slots let go serve the next command.
    idle.clear();
    const CommandRun served = command({QStringLiteral("--mode"), QStringLiteral("hotkey")});
    EXPECT_EQ(served.exit_code, 0) << served.describe().toStdString();
    EXPECT_TRUE(app->wait_for_line(QStringLiteral("Command received: mode hotkey")))
        << app->transcript().toStdString();
}

// One command run with no program started and what it must leave: exit code, both output streams
// and the config file.
struct NothingRunningCase {
    const char* name;
    QStringList arguments;
    int exit_code;
    QString standard_output;
    QString standard_error;
    std::optional<QByteArray> config;  // config.json afterwards; none when absent
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const NothingRunningCase& c, std::ostream* out) { *out << c.name; }

class CommandsWithNothingRunning : public Commands,
                                   public testing::WithParamInterface<NothingRunningCase> {};

// No program is started, so every case exercises the command line alone against the fixture's
// folder.
TEST_P(CommandsWithNothingRunning, EndWithAClearResult) {
    const NothingRunningCase& c = GetParam();
    const CommandRun run = command(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.describe().toStdString();
    EXPECT_EQ(run.standard_output, c.standard_output) << run.describe().toStdString();
    EXPECT_EQ(run.standard_error, c.standard_error) << run.describe().toStdString();
    // A case with a config value expects that exact file afterwards; one without expects the file
    // not to exist.
    if (c.config) {
        EXPECT_EQ(folder_.read(QStringLiteral("config.json")), *c.config);
    } else {
        EXPECT_FALSE(folder_.exists(QStringLiteral("config.json")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandsWithNothingRunning,
    testing::Values(
        NothingRunningCase{"analyze", {QStringLiteral("--analyze")}, 3, {}, kNotRunning, {}},
        NothingRunningCase{"quit", {QStringLiteral("--quit")}, 3, {}, kNotRunning, {}},
        // With nothing to tell, the file is written for the next start.
        NothingRunningCase{"mode",
                           {QStringLiteral("--mode"), QStringLiteral("hotkey")},
                           0,
                           QStringLiteral("Trigger mode saved: hotkey\n"),
                           {},
                           QByteArray(R"({"trigger_mode": "hotkey"})")},
        NothingRunningCase{"mode_neither",
                           {QStringLiteral("--mode"), QStringLiteral("manual")},
                           1,
                           {},
                           QStringLiteral("--mode takes auto or hotkey\n"),
                           {}},
        NothingRunningCase{"two_commands",
                           {QStringLiteral("--quit"), QStringLiteral("--analyze")},
                           1,
                           {},
                           QStringLiteral("Give one of --analyze, --mode, --quit or --autostart, "
                                          "or nothing to start Orvelle (see --help)\n"),
                           {}},
        NothingRunningCase{"unknown_option",
                           {QStringLiteral("--frobnicate")},
                           1,
                           {},
                           QStringLiteral("orvelle: Unknown option 'frobnicate'.\n"),
                           {}},
        NothingRunningCase{"unknown_start_argument",
                           {QStringLiteral("-x")},
                           1,
                           {},
                           QStringLiteral("Unknown arguments: -x (see --help)\n"),
                           {}},
        NothingRunningCase{"version",
                           {QStringLiteral("--version")},
                           0,
                           QStringLiteral("orvelle 1.2.0\n"),
                           {},
                           {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Commands, TheToolkitsOwnStartOptionsAreStillTaken) {
    // -platform xcb is an option of the toolkit itself; the program must hand it on rather than
    // reject it as the unknown_start_argument case rejects -x.
    OrvelleProcess app(folder_.path(), {QStringLiteral("-platform"), QStringLiteral("xcb")},
                       QProcessEnvironment::systemEnvironment());
    EXPECT_TRUE(app.wait_for_line(kListening)) << app.transcript().toStdString();
}

TEST_F(Commands, HelpNamesEveryCommand) {
    const CommandRun help = command({QStringLiteral("--help")});
    EXPECT_EQ(help.exit_code, 0) << help.describe().toStdString();
    for (const char* option :
         {"--analyze", "--mode <auto|hotkey>", "--quit", "--autostart <on|off>"}) {
        EXPECT_TRUE(help.standard_output.contains(QLatin1String(option))) << option;
    }
}

TEST_F(Commands, ModeDoesWhatTheTraysPickDoes) {
    // Other keys and a non-ASCII value test that changing the mode keeps the rest of the file.
    folder_.write(QStringLiteral("config.json"),
                  R"({"theme": "dark", "trigger_mode": "auto", "note": "中"})");
    auto app = start_program();
    const CommandRun run = command({QStringLiteral("--mode"), QStringLiteral("hotkey")});
    EXPECT_EQ(run.exit_code, 0) << run.describe().toStdString();
    EXPECT_EQ(run.standard_output, QStringLiteral("Orvelle's trigger mode is now: hotkey\n"));

    // The same file bytes and the same two lines as the tray's pick.
    const QString changed = QStringLiteral("Trigger mode changed to: hotkey");
    ASSERT_TRUE(app->wait_for_line(changed)) << app->transcript().toStdString();
    const qsizetype at = app->lines().indexOf(changed);
    // The saved line comes just before the changed line, so the file is written before the change
    // is announced.
    EXPECT_EQ(app->lines().value(at - 1), QStringLiteral("Trigger mode saved: hotkey"));
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")),
              QByteArray(R"({"theme": "dark", "trigger_mode": "hotkey", "note": "\u4e2d"})"));
    // The first check after the change already reports hotkey.
    EXPECT_EQ(next_check(*app, at), QStringLiteral("Current trigger mode: hotkey"));
}

TEST_F(Commands, ModeThatCannotBeSavedEndsNonZero) {
    auto app = start_program();
    // A folder where the file should be: it can be neither read nor replaced.
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("config.json")));
    const CommandRun run = command({QStringLiteral("--mode"), QStringLiteral("hotkey")});
    EXPECT_EQ(run.exit_code, 1) << run.describe().toStdString();
    EXPECT_EQ(run.standard_error,
              QStringLiteral("Orvelle could not save the trigger mode; its output says why\n"));
    EXPECT_EQ(app->count_lines(QStringLiteral("Trigger mode changed to: hotkey")), 0);
    // A failed save must neither announce a change nor end the program.
    EXPECT_TRUE(app->running());
}

struct AnalyzeCase {
    const char* name;
    QByteArray config;
    QString recorded;  // the line that says the watcher has the image
    // Prompt windows the watcher opens by itself on a new image: one in auto mode, none in hotkey
    // mode.
    int opened_by_watcher;
};

void PrintTo(const AnalyzeCase& c, std::ostream* out) { *out << c.name; }

class AnalyzeCommand : public Commands, public testing::WithParamInterface<AnalyzeCase> {};

TEST_P(AnalyzeCommand, OpensThePromptWindowForTheLastImageWhateverTheMode) {
    const AnalyzeCase& c = GetParam();
    folder_.write(QStringLiteral("config.json"), c.config);
    auto app = start_program();

    // No image yet: the line F2 writes, and no window.
    const CommandRun early = command({QStringLiteral("--analyze")});
    EXPECT_EQ(early.exit_code, 0) << early.describe().toStdString();
    EXPECT_EQ(early.standard_output, QStringLiteral("Orvelle has no image to analyze yet\n"));
    EXPECT_TRUE(app->wait_for_line(kNotMet)) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kOpened), 0);

    put_image_on_clipboard(square(Qt::darkGreen));
    ASSERT_TRUE(app->wait_for_line(c.recorded)) << app->transcript().toStdString();
    // Waits until the opened line appears as often as the watcher alone opens windows in this
    // mode.
    ASSERT_TRUE(app->wait_for_line(kOpened, c.opened_by_watcher));
    ASSERT_TRUE(
        wait_until([&] { return find_windows(kPromptTitle).size() == c.opened_by_watcher; }));

    // Each command opens one more window; in auto mode the second press leaves three prompt
    // windows, in hotkey mode two.
    for (int press = 1; press <= 2; ++press) {
        const CommandRun run = command({QStringLiteral("--analyze")});
        EXPECT_EQ(run.exit_code, 0) << run.describe().toStdString();
        EXPECT_EQ(run.standard_output,
                  QStringLiteral("Orvelle opens the prompt window for the last image\n"));
        ASSERT_TRUE(app->wait_for_line(kOpened, c.opened_by_watcher + press))
            << app->transcript().toStdString();
        EXPECT_TRUE(wait_until([&] {
            return find_windows(kPromptTitle).size() == c.opened_by_watcher + press;
        })) << find_windows(kPromptTitle).size();
    }
    // The not-met line came only from the early command; both later commands found the image.
    EXPECT_EQ(app->count_lines(kNotMet), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AnalyzeCommand,
    testing::Values(AnalyzeCase{"hotkey", R"({"trigger_mode": "hotkey"})",
                                QStringLiteral("Image saved for hotkey trigger"), 0},
                    AnalyzeCase{"auto", R"({"trigger_mode": "auto"})",
                                QStringLiteral("New image found in clipboard"), 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Commands, QuitEndsTheProgramLikeTheExitItem) {
    auto app = start_program();
    const CommandRun run = command({QStringLiteral("--quit")});
    EXPECT_EQ(run.exit_code, 0) << run.describe().toStdString();
    EXPECT_EQ(run.standard_output, QStringLiteral("Orvelle is quitting\n"));
    EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
    EXPECT_TRUE(app->lines().contains(QStringLiteral("Command received: quit")));

    // Once the program has exited, a second quit finds nothing and ends with exit code 3.
    const CommandRun again = command({QStringLiteral("--quit")});
    EXPECT_EQ(again.exit_code, 3) << again.describe().toStdString();
}

struct GarbageCase {
    const char* name;
    QByteArray bytes;
    // Whether a reply line is read back; the cut-short case sends no newline and just disconnects.
    bool answered;  // a whole line (or too many bytes) gets "unknown"
};

TEST_F(Commands, GarbageOnTheSocketIsIgnoredWithOneLineAndServingGoesOn) {
    folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "auto"})");
    auto app = start_program();
    // The binary case passes its length, 9, so the leading zero byte is kept instead of ending the
    // string; long_line_then_quit checks that a quit after a bad line is not carried out.
    const GarbageCase cases[] = {
        {"unknown_word", "hello\n", true},
        {"mode_of_no_kind", "mode banana\n", true},
        {"mode_with_more", "mode hotkey please\n", true},
        {"upper_case", "QUIT\n", true},
        {"carriage_return", "quit\r\n", true},
        {"a_path", "mode ../../config.json\n", true},
        {"binary", QByteArray("\0\xff\xfe\x01quit\n", 9), true},
        {"long_line", QByteArray(100000, 'x'), true},
        {"long_line_then_quit", QByteArray(70, 'y') + "\nquit\n", true},
        {"cut_short", "quit", false},
    };
    // Running count of malformed lines expected so far; each case must add exactly one.
    int ignored = 0;
    for (const GarbageCase& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket socket;
        socket.connectToServer(socket_path());
        ASSERT_TRUE(socket.waitForConnected(5000)) << socket.errorString().toStdString();
        socket.write(c.bytes);
        socket.waitForBytesWritten(5000);
        if (c.answered) {
            QByteArray answer;
            // Reads until a newline arrives or a 10 second wait yields nothing, since the reply
            // may come in pieces.
            while (!answer.contains('\n') && socket.waitForReadyRead(10000)) {
                answer += socket.readAll();
            }
            EXPECT_EQ(answer, "unknown\n");
        } else {
            socket.disconnectFromServer();
        }
        // The program must log the case before the next connection, so each line is matched to its
        // case.
        ASSERT_TRUE(app->wait_for_line(kMalformed, ++ignored)) << app->transcript().toStdString();
    }
    // Nothing was carried out, and the program still serves.
    EXPECT_TRUE(app->running());
    // A real command afterwards shows serving went on after every bad connection.
    const CommandRun run = command({QStringLiteral("--mode"), QStringLiteral("hotkey")});
    EXPECT_EQ(run.exit_code, 0) << run.describe().toStdString();
    EXPECT_TRUE(app->wait_for_line(QStringLiteral("Trigger mode changed to: hotkey")));
    EXPECT_EQ(app->count_lines(kMalformed), ignored);
    // No case, not even the quit hidden after a long line, was carried out as quit.
    for (const QString& line : app->lines()) {
        EXPECT_FALSE(line.startsWith(QLatin1String("Command received: quit")));
    }
}

TEST_F(Commands, TheSocketIsTheUsersAlone) {
    auto app = start_program();
    const QFileInfo socket(socket_path());
    ASSERT_TRUE(socket.exists());
    // Every group and other permission bit must be clear, on the socket and on its folder; the hex
    // printout shows the bits on failure.
    EXPECT_EQ(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions())
        << QString::number(socket.permissions(), 16).toStdString();
    const QFileInfo folder(socket.absolutePath());
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
}

// Start at login: the entry is written where the desktop looks, and GLib's
// own launcher, reading it as a desktop does at login, starts this program
// in this folder, even when both paths hold the characters the entry format
// reserves.
TEST_F(Commands, AutostartEntryStartsThisProgramInThisFolder) {
    // XDG_CONFIG_HOME below points at this folder, so the entry is written there and not in the
    // real user's autostart folder.
    QTemporaryDir config_home;
    QTemporaryDir place;
    // (No '%': GLib looks the program up before it undoes the entry's "%%".)
    const QString odd = QStringLiteral("a \"q\" `b` $HOME \\x 中 'c'");
    ASSERT_TRUE(QDir(place.path()).mkpath(odd + QStringLiteral("/bin")));
    const QString program = place.path() + u'/' + odd + QStringLiteral("/bin/orvelle");
    // The real built program is copied into the odd path, so the entry must name that path
    // exactly.
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORVELLE_BINARY), program));
    const QString folder = place.path() + u'/' + odd + QStringLiteral("/data");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The odd folder gets the same 11.png and resources/key.json as the fixture folder, so the
    // program can start in it.
    QFile::copy(folder_.file_path(QStringLiteral("11.png")), folder + QStringLiteral("/11.png"));
    QDir().mkpath(folder + QStringLiteral("/resources"));
    QFile::copy(folder_.file_path(QStringLiteral("resources/key.json")),
                folder + QStringLiteral("/resources/key.json"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home.path());
    const QString entry_path = config_home.path() + QStringLiteral("/autostart/orvelle.desktop");

    QProcess enable;
    enable.setProcessEnvironment(environment);
    // The folder is given only as working directory, so the entry must record it for the launched
    // program to run there.
    enable.setWorkingDirectory(folder);
    enable.start(program, {QStringLiteral("--autostart"), QStringLiteral("on")});
    ASSERT_TRUE(enable.waitForFinished(30000));
    EXPECT_EQ(enable.exitCode(), 0) << enable.readAllStandardError().toStdString();
    // The command names the entry file it wrote, under the test's config folder.
    EXPECT_EQ(QString::fromUtf8(enable.readAllStandardOutput()),
              QStringLiteral("Orvelle will start at login: %1\n").arg(entry_path));
    QFile entry(entry_path);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(content.startsWith(QLatin1String("[Desktop Entry]\nType=Application\n")))
        << content.toStdString();
    EXPECT_TRUE(content.contains(QLatin1String("\nX-GNOME-Autostart-enabled=true\n")));

    // The program outlives the launcher: its output must not go to a pipe
    // that closes when the launcher ends.
    QProcess launcher;
    launcher.setProcessEnvironment(environment);
    launcher.setStandardOutputFile(QProcess::nullDevice());
    launcher.setStandardErrorFile(QProcess::nullDevice());
    // gio launch reads the entry the way a desktop does at login and starts its command line.
    launcher.start(QStringLiteral("gio"), {QStringLiteral("launch"), entry_path});
    ASSERT_TRUE(launcher.waitForFinished(30000));
    ASSERT_EQ(launcher.exitCode(), 0) << "gio could not launch the entry";
    // The launched program answers in its folder; it was not started there by us.
    CommandRun quit;
    // Polls with quit until the answer is no longer 3 (not running), up to 30 seconds, since the
    // program starts on its own after the launcher ends.
    ASSERT_TRUE(wait_until(
        [&] {
            quit = run_orvelle(folder, {QStringLiteral("--quit")});
            return quit.exit_code != 3;
        },
        30s))
        << "the entry started nothing in its folder";
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();

    // Run from the fixture folder but with the same config home, so removing the entry does not
    // depend on the folder it was made for.
    const CommandRun off = run_orvelle(
        folder_.path(), {QStringLiteral("--autostart"), QStringLiteral("off")}, environment);
    EXPECT_EQ(off.exit_code, 0) << off.describe().toStdString();
    EXPECT_EQ(off.standard_output, QStringLiteral("Orvelle will no longer start at login\n"));
    EXPECT_FALSE(QFile::exists(entry_path));
    // Turning autostart off again still succeeds, but says no entry was set.
    const CommandRun again = run_orvelle(
        folder_.path(), {QStringLiteral("--autostart"), QStringLiteral("off")}, environment);
    EXPECT_EQ(again.exit_code, 0) << again.describe().toStdString();
    EXPECT_EQ(again.standard_output, QStringLiteral("Orvelle was not set to start at login\n"));
}

}  // namespace
}  // namespace orvelle
