// The real program where global keys cannot be listened to (no X display, as
// in a pure Wayland session): it says so once and goes on without F2.
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"

#include <gtest/gtest.h>

namespace orvelle {
namespace {

using namespace test;

TEST(HotkeyWithoutDisplay, SaysF2IsUnavailableAndKeepsRunning) {
    // The program inherits this environment: no X display to connect to.
    qunsetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "auto"})");

    OrvelleProcess app(folder.path());
    const QString unavailable = QStringLiteral(
        "F2 hotkey unavailable: there is no X display (under Wayland, programs may not listen "
        "to global keys); \"auto\" mode still works");
    ASSERT_TRUE(app.wait_for_line(unavailable)) << app.transcript().toStdString();
    const qsizetype listening = app.lines().indexOf(QStringLiteral("Starting key listener"));
    ASSERT_GE(listening, 0);
    EXPECT_EQ(app.lines().value(listening + 1), unavailable);

    // The clipboard checks go on from the loop.
    const QString check = QStringLiteral("Current trigger mode: auto");
    ASSERT_TRUE(app.wait_for_line(check, app.count_lines(check) + 1, 10s))
        << app.transcript().toStdString();
    EXPECT_EQ(app.count_lines(unavailable), 1);
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

}  // namespace
}  // namespace orvelle
