// The real program losing its X display (a logout, a crashed X server): every
// time it must end the same way, one line and the same status, never by a
// signal and never hanging on.
#include "platform/display_loss.h"
#include "support/orvelle_process.h"
#include "support/private_display.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QThread>

#include <csignal>

namespace orvelle {
namespace {

using namespace test;

// The program on `display` and nothing else, through xcb.
QProcessEnvironment only_on(const PrivateDisplay& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

void expect_ended_on_display_loss(OrvelleProcess& app) {
    const int status = app.wait_for_exit(20s);
    ASSERT_EQ(status, kDisplayLostStatus) << "-1: killed by a signal or still running\n"
                                          << app.transcript().toStdString();
    EXPECT_EQ(app.count_lines(QStringLiteral("Display connection lost, exiting")), 1)
        << app.transcript().toStdString();
}

TEST(DisplayLoss, EndsWithOneLineAndTheSameStatusEveryTime) {
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    // Two threads notice the loss, the UI thread and the key listener's, in
    // an order that varies from run to run: many runs, and the display goes
    // at slightly different moments after start-up.
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        PrivateDisplay display;
        OrvelleProcess app(folder.path(), {}, only_on(display));
        ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener"), 1, 20s))
            << app.transcript().toStdString();
        QThread::msleep(static_cast<unsigned long>((run * 53) % 300));
        display.kill(run % 2 == 0 ? SIGKILL : SIGTERM);

        ASSERT_NO_FATAL_FAILURE(expect_ended_on_display_loss(app));
    }
}

// The display goes while the clipboard is being read from an owner that
// stalls: the reader's own connection breaks in the middle of its wait.
TEST(DisplayLoss, WhileAClipboardReadWaitsEndsTheSameWay) {
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        PrivateDisplay display;
        OrvelleProcess app(folder.path(), {}, only_on(display));
        ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener"), 1, 20s))
            << app.transcript().toStdString();
        StallingOwner owner(run % 2 == 0 ? QStringLiteral("never") : QStringLiteral("incr"),
                            display.name());
        ASSERT_TRUE(owner.owns());
        ASSERT_TRUE(owner.wait_for_request(QStringLiteral("image/png")))
            << app.transcript().toStdString();
        display.kill(SIGKILL);

        ASSERT_NO_FATAL_FAILURE(expect_ended_on_display_loss(app));
    }
}

}  // namespace
}  // namespace orvelle
