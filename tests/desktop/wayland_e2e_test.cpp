// The program in a Wayland session, played on a private X display with
// WAYLAND_DISPLAY set beside DISPLAY (the XWayland case) or alone: the real
// build/orvelle on a private D-Bus session bus (dbus-daemon), with or
// without a fake GlobalShortcuts portal on it.
#include "support/orvelle_process.h"
#include "support/program_lines.h"
#include "support/session_bus.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace orvelle {
namespace {

using namespace test;

// No compositor answers here, so the X11 clipboard (of Xvfb, standing for
// XWayland's) is the only way to see images.
const QString kXWayland = QStringLiteral(
    "Wayland session: no data-control protocol is available, so copied images are seen only "
    "through XWayland's X11 clipboard (GNOME fills it on every copy, other compositors only "
    "while an X11 window has the focus); the F2 key listener hears only X11 windows, so F2 is "
    "also asked of the desktop's GlobalShortcuts portal (else bind `orvelle --analyze` to a "
    "key)");
const QString kAdvice = QStringLiteral(
    "bind `orvelle --analyze` to a key in the desktop's settings to open the prompt window "
    "from any program");
const QString kBound =
    QStringLiteral("F2 bound through the desktop's GlobalShortcuts portal (trigger: F2)");

// The fake portal program on a bus; its reports are read line by line.
class FakePortal final {
public:
    FakePortal(const QString& bus_address, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_address);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(ORVELLE_FAKE_PORTAL_BINARY), arguments);
        if (!process_.waitForStarted(10000) || !wait_for(QStringLiteral("ready"))) {
            throw std::runtime_error("the fake portal did not start");
        }
    }
    ~FakePortal() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
    }
    bool wait_for(const QString& line) {
        return wait_until(
            [&] {
                while (process_.canReadLine()) {
                    reports_ << QString::fromUtf8(process_.readLine()).trimmed();
                }
                return reports_.contains(line);
            },
            20s);
    }
    void activate(const QString& id) {
        process_.write(QStringLiteral("activate %1\n").arg(id).toUtf8());
        process_.waitForBytesWritten(5000);
    }
    const QStringList& reports() const { return reports_; }

private:
    QProcess process_;
    QStringList reports_;
};

class Wayland : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        put_text_on_clipboard(QStringLiteral("no image"));
    }

    // A Wayland session with XWayland: both displays named, no platform
    // chosen; the X display is this test's own.
    QProcessEnvironment session(bool with_xwayland = true) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"),
                           QStringLiteral("wayland-orvelle-test"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!with_xwayland) {
            environment.remove(QStringLiteral("DISPLAY"));
            // No compositor runs here for Qt's own wayland platform.
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        return environment;
    }

    std::unique_ptr<OrvelleProcess> start_program(const QProcessEnvironment& environment) {
        auto app = std::make_unique<OrvelleProcess>(folder_.path(), QStringList(), environment);
        EXPECT_TRUE(app->wait_for_line(kListening)) << app->transcript().toStdString();
        return app;
    }

    static std::optional<QString> line_starting(OrvelleProcess& app, const QString& start) {
        std::optional<QString> found;
        wait_until([&] {
            for (const QString& line : app.lines()) {
                if (line.startsWith(start)) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    TempResourceFolder folder_;
    SessionBus bus_;
};

TEST_F(Wayland, WithoutAPortalRunsOnXWaylandAndSaysHowToBindTheKey) {
    auto app = start_program(session());
    EXPECT_TRUE(app->wait_for_line(kXWayland)) << app->transcript().toStdString();
    const auto no_portal =
        line_starting(*app, QStringLiteral("The desktop offers no GlobalShortcuts portal ("));
    ASSERT_TRUE(no_portal) << app->transcript().toStdString();
    EXPECT_TRUE(no_portal->endsWith(QStringLiteral("): ") + kAdvice)) << no_portal->toStdString();

    // Qt is on the X display (XWayland here), clipboard and windows included.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    put_image_on_clipboard(image);
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    EXPECT_TRUE(wait_until([&] { return find_windows(kPromptTitle).size() == 1; }));
}

TEST_F(Wayland, ARefusedBindingSaysHowToBindTheKey) {
    FakePortal portal(bus_.address(), {QStringLiteral("--refuse-bind")});
    auto app = start_program(session());
    ASSERT_TRUE(app->wait_for_line(
        QStringLiteral("The desktop's GlobalShortcuts portal did not bind F2: ") + kAdvice))
        << app->transcript().toStdString();
    EXPECT_TRUE(portal.wait_for(QStringLiteral("session")));
    EXPECT_TRUE(portal.wait_for(QStringLiteral("bind analyze F2")));
    const CommandRun quit = run_orvelle(folder_.path(), {QStringLiteral("--quit")}, session());
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
    EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
}

// The session handle as the documented string, and as an object path.
class WaylandBound : public Wayland, public testing::WithParamInterface<const char*> {};

TEST_P(WaylandBound, EachActivationOfTheBoundShortcutIsAnF2Press) {
    folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    QStringList arguments;
    if (QLatin1String(GetParam()) == QLatin1String("path_handle")) {
        arguments << QStringLiteral("--path-handle");
    }
    FakePortal portal(bus_.address(), arguments);
    auto app = start_program(session());
    ASSERT_TRUE(app->wait_for_line(kBound)) << app->transcript().toStdString();
    EXPECT_TRUE(portal.wait_for(QStringLiteral("bind analyze F2")));

    // Before any image: the two lines of an F2 press, and nothing opens.
    portal.activate(QStringLiteral("analyze"));
    ASSERT_TRUE(app->wait_for_line(kPressed)) << app->transcript().toStdString();
    ASSERT_TRUE(app->wait_for_line(kNotMet));

    put_image_on_clipboard(QImage(QStringLiteral(ORVELLE_SOURCE_DIR "/resources/11.png")));
    ASSERT_TRUE(app->wait_for_line(QStringLiteral("Image saved for hotkey trigger")))
        << app->transcript().toStdString();
    // A shortcut of another id is not ours; the next of ours opens the window.
    portal.activate(QStringLiteral("something_else"));
    portal.activate(QStringLiteral("analyze"));
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kPressed), 2);
    EXPECT_TRUE(wait_until([&] { return find_windows(kPromptTitle).size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Handles, WaylandBound, testing::Values("string_handle", "path_handle"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Wayland, WithoutXWaylandSaysWhatWillNotWork) {
    auto app = start_program(session(/*with_xwayland=*/false));
    EXPECT_TRUE(app->wait_for_line(
        QStringLiteral("Wayland session: copied images are not seen while other programs have the "
                       "focus (no data-control protocol is available and the Qt platform is "
                       "offscreen); the F2 key listener cannot run without XWayland, so F2 is "
                       "asked of the desktop's GlobalShortcuts portal (else bind `orvelle "
                       "--analyze` to a key)")))
        << app->transcript().toStdString();
    EXPECT_TRUE(line_starting(*app, QStringLiteral("The desktop offers no GlobalShortcuts portal")))
        << app->transcript().toStdString();
}

// WAYLAND_DISPLAY naming a socket where no compositor speaks: one that takes
// the connection and never answers, one that hangs up at once. The program
// gives up within the clipboard's read budget and reads the X11 clipboard.
class WaylandNotACompositor : public Wayland, public testing::WithParamInterface<bool> {};

TEST_P(WaylandNotACompositor, FallsBackToTheX11Clipboard) {
    const bool hang_up = GetParam();
    QTemporaryDir socket_dir;
    QLocalServer server;
    const QString socket = socket_dir.filePath(QStringLiteral("not-a-compositor"));
    ASSERT_TRUE(server.listen(socket)) << server.errorString().toStdString();
    QList<QLocalSocket*> held;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* connection = server.nextPendingConnection()) {
            if (hang_up) {
                connection->abort();
            } else {
                held.append(connection);
            }
        }
    });
    QProcessEnvironment environment = session();
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);

    auto app = start_program(environment);
    EXPECT_TRUE(app->wait_for_line(kXWayland)) << app->transcript().toStdString();
    put_image_on_clipboard(square(Qt::darkCyan));
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    const CommandRun quit = run_orvelle(folder_.path(), {QStringLiteral("--quit")}, environment);
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
    EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sockets, WaylandNotACompositor, testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "hangs_up" : "never_answers");
                         });

}  // namespace
}  // namespace orvelle
