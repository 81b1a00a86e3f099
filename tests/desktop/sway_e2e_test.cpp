// The program on a real Wayland compositor: sway, headless, with XWayland,
// run as an unprivileged user (sway refuses root) by tests/support/start_sway.
// The program's windows run on XWayland; copies are made by wl-copy, a native
// Wayland program, while no X11 window has the focus, where sway hands
// nothing to X11 programs: only the compositor's data-control protocol sees
// them.
#include "platform/display_loss.h"
#include "support/orvelle_process.h"
#include "support/program_lines.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <list>
#include <memory>
#include <stdexcept>

namespace orvelle {
namespace {

using namespace test;

const QString kUser = QStringLiteral("orvelle-test");
const QString kDataControlLine = QStringLiteral(
    "Wayland session: copied images are seen from every program through the compositor's "
    "data-control protocol (wlr-data-control-unstable-v1); the F2 key listener hears only X11 "
    "windows, so F2 is also asked of the desktop's GlobalShortcuts portal (else bind `orvelle "
    "--analyze` to a key)");
const QString kLost = QStringLiteral("Display connection lost, exiting");
const QString kStalled =
    QStringLiteral("The clipboard's owner did not send image/png within 2000 ms; skipping it");

// Whether a process is gone (a zombie nobody reaps counts as gone).
bool process_gone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray fields = stat.readAll();
    const qsizetype state = fields.lastIndexOf(')') + 2;
    return state < fields.size() && fields[state] == 'Z';
}

void chown_to_user(const QString& path) {
    run_tool(QStringLiteral("chown"), {QStringLiteral("-R"), kUser, path});
}

// One sway with XWayland, and a copy of the program its user may run (the
// build folder need not be readable by that user).
class SwaySession final {
public:
    SwaySession() {
        const QStringList started =
            QString::fromUtf8(
                run_tool(QStringLiteral(ORVELLE_SOURCE_DIR "/tests/support/start_sway"),
                         {dir_.path()}))
                .trimmed()
                .split(u' ');
        if (started.size() != 3) {
            throw std::runtime_error("start_sway printed no session");
        }
        pid_ = started[0].toLongLong();
        wayland_display_ = started[1];
        x_display_ = started[2];
        const QString home = dir_.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        chown_to_user(home);
        install(QStringLiteral(ORVELLE_BINARY));
        // XWayland admits its user alone; the tests look for windows as root.
        QProcess& grant =
            start_helper({QStringLiteral("xhost"), QStringLiteral("+si:localuser:root")});
        if (!grant.waitForFinished(10000) || grant.exitCode() != 0) {
            throw std::runtime_error("xhost failed: " + grant.readAllStandardError().toStdString());
        }
    }

    ~SwaySession() {
        for (auto& process : helpers_) {
            process->kill();
            process->waitForFinished(5000);
        }
        if (!process_gone(pid_)) {
            ::kill(pid_t(pid_), SIGTERM);
            if (!wait_until([&] { return process_gone(pid_); }, 5s)) {
                ::kill(pid_t(pid_), SIGKILL);
                wait_until([&] { return process_gone(pid_); }, 5s);
            }
        }
    }

    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // A copy of a program in the session's folder, for its user to run; its path.
    QString install(const QString& program) const {
        const QString copy = dir_.filePath(QFileInfo(program).fileName());
        if (!QFile::exists(copy) && !QFile::copy(program, copy)) {
            throw std::runtime_error("cannot copy " + program.toStdString());
        }
        QFile::setPermissions(
            copy, QFile::permissions(copy) | QFile::ReadOther | QFile::ExeOther | QFile::ExeGroup);
        return copy;
    }

    void kill_compositor(int signal) const { ::kill(pid_t(pid_), signal); }
    const QString& x_display() const { return x_display_; }
    QString binary() const { return dir_.filePath(QStringLiteral("orvelle")); }
    QString file_path(const QString& name) const { return dir_.filePath(name); }

    // What a program of the session's user sees.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                 "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            environment.remove(QLatin1String(name));
        }
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland_display_);
        environment.insert(QStringLiteral("DISPLAY"), x_display_);
        environment.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
        return environment;
    }

    // A command run as the session's user.
    static QStringList as_user(const QStringList& command) {
        return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=") + kUser,
                           QStringLiteral("--regid=") + kUser, QStringLiteral("--init-groups"),
                           QStringLiteral("--")} +
               command;
    }

    // A helper program of the session's user, left running until the session
    // ends; `input` (a file) is its standard input.
    QProcess& start_helper(const QStringList& command, const QString& input = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::SeparateChannels);
        if (!input.isEmpty()) {
            process->setStandardInputFile(input);
        }
        const QStringList full = as_user(command);
        process->start(full.first(), full.mid(1));
        if (!process->waitForStarted(10000)) {
            throw std::runtime_error("cannot start " + command.first().toStdString());
        }
        helpers_.push_back(std::move(process));
        return *helpers_.back();
    }

    // A command to the compositor, through its IPC socket.
    bool swaymsg(const QStringList& command) {
        const QStringList sockets =
            QDir(dir_.filePath(QStringLiteral("run")))
                .entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        if (sockets.isEmpty()) {
            return false;
        }
        QProcess& message =
            start_helper(QStringList{QStringLiteral("swaymsg"), QStringLiteral("-s"),
                                     dir_.filePath(QStringLiteral("run/") + sockets.first())} +
                         command);
        return message.waitForFinished(10000) && message.exitCode() == 0;
    }

    // wl-copy of a file as `type` (on a seat, or the default one), serving one
    // paste only: returns once the clipboard's reader has taken it (false when
    // nothing did in time).
    bool copy_and_wait_for_paste(const QString& file, const QString& type,
                                 const QString& seat = {}) {
        QStringList command{QStringLiteral("wl-copy"), QStringLiteral("--foreground"),
                            QStringLiteral("--paste-once"), QStringLiteral("--type"), type};
        if (!seat.isEmpty()) {
            command << QStringLiteral("--seat") << seat;
        }
        QProcess& copy = start_helper(command, file);
        return copy.waitForFinished(10000) && copy.exitStatus() == QProcess::NormalExit &&
               copy.exitCode() == 0;
    }

    // The types the clipboard offers now (asking reads none of them).
    QByteArray clipboard_types() const {
        QProcess list;
        list.setProcessEnvironment(environment());
        const QStringList command =
            as_user({QStringLiteral("wl-paste"), QStringLiteral("--list-types")});
        list.start(command.first(), command.mid(1));
        return list.waitForFinished(5000) ? list.readAllStandardOutput() : QByteArray();
    }

    // wl-copy of a text, left as the clipboard's owner; returns once the
    // clipboard offers it.
    bool copy_text(const QString& text) {
        start_helper({QStringLiteral("wl-copy"), QStringLiteral("--foreground"),
                      QStringLiteral("--"), text});
        return wait_until([&] { return clipboard_types().contains("text/plain"); });
    }

private:
    QTemporaryDir dir_;
    qint64 pid_ = 0;
    QString wayland_display_;
    QString x_display_;
    std::list<std::unique_ptr<QProcess>> helpers_;
};

class Sway : public testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<SwaySession>();
        // The windows the program opens are looked for on XWayland.
        qputenv("DISPLAY", session_->x_display().toUtf8());
        folder_.add_icon();
        folder_.add_key();
    }

    std::unique_ptr<OrvelleProcess> start_program() {
        chown_to_user(folder_.path());
        auto app =
            std::make_unique<OrvelleProcess>(folder_.path(), QStringList(), session_->environment(),
                                             SwaySession::as_user({session_->binary()}));
        EXPECT_TRUE(app->wait_for_line(kDataControlLine, 1, 20s))
            << app->transcript().toStdString();
        return app;
    }

    CommandRun run_command(const QStringList& arguments) {
        return run_orvelle(folder_.path(), arguments, session_->environment(),
                           SwaySession::as_user({session_->binary()}));
    }

    // A PNG file of the image, readable by the session's user.
    QString png_file(const QImage& image, const QString& name, int quality = -1) const {
        const QString path = session_->file_path(name);
        EXPECT_TRUE(image.save(path, "PNG", quality));
        return path;
    }

    // Decoding problems the program reported, for failure messages.
    static int problem_lines(OrvelleProcess& app) {
        int found = 0;
        for (const QString& line : app.lines()) {
            if (line.startsWith(
                    QStringLiteral("Clipboard holds an image that cannot be decoded")) ||
                line.startsWith(QStringLiteral("Reading the clipboard failed"))) {
                ++found;
            }
        }
        return found;
    }

    std::unique_ptr<SwaySession> session_;
    TempResourceFolder folder_;
};

TEST_F(Sway, ACopyFromAWaylandProgramOpensThePromptWindowAndOnlyNewPixelsCount) {
    auto app = start_program();
    const QString png = QStringLiteral("image/png");
    const QString red = png_file(square(Qt::red), QStringLiteral("red.png"));
    const QString blue = png_file(square(Qt::blue), QStringLiteral("blue.png"));

    ASSERT_TRUE(session_->copy_and_wait_for_paste(red, png)) << app->transcript().toStdString();
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    EXPECT_FALSE(wait_for_window_titled(kPromptTitle).isEmpty());

    // Read each time, new none of the times: the same pixels again, after
    // text, and again.
    ASSERT_TRUE(session_->copy_and_wait_for_paste(red, png)) << app->transcript().toStdString();
    ASSERT_TRUE(session_->copy_text(QStringLiteral("not an image")));
    ASSERT_TRUE(session_->copy_and_wait_for_paste(red, png)) << app->transcript().toStdString();

    ASSERT_TRUE(session_->copy_and_wait_for_paste(blue, png)) << app->transcript().toStdString();
    ASSERT_TRUE(app->wait_for_line(kOpened, 2)) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kNewImage), 2) << app->transcript().toStdString();
    EXPECT_TRUE(wait_until([] { return find_windows(kPromptTitle).size() == 2; }));
    EXPECT_EQ(problem_lines(*app), 0) << app->transcript().toStdString();
}

// What a native program copied before the start is the clipboard's content
// at the first check, before the UI loop runs (and before the key listener
// starts, the step after it).
TEST_F(Sway, AnImageCopiedBeforeTheStartIsSeenByTheFirstCheck) {
    folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    QProcess& copy = session_->start_helper(
        {QStringLiteral("wl-copy"), QStringLiteral("--foreground"), QStringLiteral("--paste-once"),
         QStringLiteral("--type"), QStringLiteral("image/png")},
        png_file(square(Qt::darkGreen), QStringLiteral("dark-green.png")));
    ASSERT_TRUE(wait_until([&] { return session_->clipboard_types().contains("image/png"); }));

    auto app = start_program();
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();
    const QStringList lines = app->lines();
    EXPECT_LT(lines.indexOf(kNewImage), lines.indexOf(kListening))
        << app->transcript().toStdString();
    // The owner served its one paste: the program read it.
    EXPECT_TRUE(copy.state() == QProcess::NotRunning || copy.waitForFinished(10000));
}

// A seat that appears while the program runs (a second keyboard and mouse
// grouped as their own seat) has a clipboard of its own, watched as well.
TEST_F(Sway, ACopyOnASeatAddedLaterIsSeen) {
    auto app = start_program();
    ASSERT_TRUE(session_->swaymsg({QStringLiteral("seat"), QStringLiteral("extra"),
                                   QStringLiteral("fallback"), QStringLiteral("false")}));
    ASSERT_TRUE(session_->copy_and_wait_for_paste(
        png_file(square(Qt::magenta), QStringLiteral("magenta.png")), QStringLiteral("image/png"),
        QStringLiteral("extra")))
        << app->transcript().toStdString();
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
}

TEST_F(Sway, AFourKScreenshotArrivesWhole) {
    folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    auto app = start_program();
    const QString screenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png");
    ASSERT_TRUE(session_->copy_and_wait_for_paste(screenshot, QStringLiteral("image/png")));
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();

    // The same pixels in other bytes: not new only when the first transfer
    // brought every pixel.
    const QImage pixels(screenshot);
    ASSERT_EQ(pixels.size(), QSize(3840, 2160));
    const QString same = png_file(pixels, QStringLiteral("same-pixels.png"), 100);
    QFile original(screenshot), again(same);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly) && again.open(QIODevice::ReadOnly));
    ASSERT_NE(original.readAll(), again.readAll());
    ASSERT_TRUE(session_->copy_and_wait_for_paste(same, QStringLiteral("image/png")));

    const QString small = png_file(square(Qt::green), QStringLiteral("green.png"));
    ASSERT_TRUE(session_->copy_and_wait_for_paste(small, QStringLiteral("image/png")));
    ASSERT_TRUE(app->wait_for_line(kImageSaved, 2)) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kNewImage), 2) << app->transcript().toStdString();
    EXPECT_EQ(problem_lines(*app), 0) << app->transcript().toStdString();
}

TEST_F(Sway, AnOwnerThatNeverSendsIsSkippedWhileTheProgramStaysResponsive) {
    auto app = start_program();
    QProcess& owner =
        session_->start_helper({session_->install(QStringLiteral(ORVELLE_STALLED_OWNER_BINARY))});
    ASSERT_TRUE(wait_until([&] { return owner.readAllStandardOutput().contains("asked"); }, 10s))
        << app->transcript().toStdString() << owner.readAllStandardError().toStdString();

    // While the read waits on the owner, commands are answered at once.
    QElapsedTimer answered;
    answered.start();
    const CommandRun mode = run_command({QStringLiteral("--mode"), QStringLiteral("auto")});
    EXPECT_EQ(mode.exit_code, 0) << mode.describe().toStdString();
    EXPECT_LT(answered.elapsed(), 1000);

    ASSERT_TRUE(app->wait_for_line(kStalled, 1, 10s)) << app->transcript().toStdString();
    ASSERT_TRUE(session_->copy_and_wait_for_paste(
        png_file(square(Qt::yellow), QStringLiteral("yellow.png")), QStringLiteral("image/png")));
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kStalled), 1) << app->transcript().toStdString();
}

TEST_F(Sway, InHotkeyModeAnalyzeOpensThePromptWindowForTheLastImage) {
    folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    auto app = start_program();
    ASSERT_TRUE(session_->copy_and_wait_for_paste(
        png_file(square(Qt::cyan), QStringLiteral("cyan.png")), QStringLiteral("image/png")));
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kOpened), 0);

    const CommandRun analyze = run_command({QStringLiteral("--analyze")});
    EXPECT_EQ(analyze.exit_code, 0) << analyze.describe().toStdString();
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    EXPECT_FALSE(wait_for_window_titled(kPromptTitle).isEmpty());
}

// Logging out ends the compositor, politely or not; the program ends as it
// does when the X display goes away, every time.
TEST(SwayGone, TheCompositorEndingEndsTheProgramCleanlyTenTimesOutOfTen) {
    for (int run = 0; run < 10; ++run) {
        const int signal = run % 2 == 0 ? SIGTERM : SIGKILL;
        SCOPED_TRACE(testing::Message() << "run " << run << ", signal " << signal);
        SwaySession session;
        TempResourceFolder folder;
        folder.add_icon();
        folder.add_key();
        chown_to_user(folder.path());
        OrvelleProcess app(folder.path(), {}, session.environment(),
                           SwaySession::as_user({session.binary()}));
        ASSERT_TRUE(app.wait_for_line(kDataControlLine, 1, 20s)) << app.transcript().toStdString();

        session.kill_compositor(signal);
        EXPECT_EQ(app.wait_for_exit(20s), kDisplayLostStatus) << app.transcript().toStdString();
        EXPECT_EQ(app.count_lines(kLost), 1) << app.transcript().toStdString();
        EXPECT_EQ(app.standard_error().count(QStringLiteral("AddressSanitizer")), 0);
    }
}

}  // namespace
}  // namespace orvelle
