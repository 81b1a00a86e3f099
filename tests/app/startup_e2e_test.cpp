// The real program, started in a temporary resource folder on a private
// display: start-up order, the first clipboard check, the key error box, and
// the ways start-up ends early.
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QImage>

namespace orvelle {
namespace {

using namespace test;

QImage red_square() {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
}

class Startup : public testing::Test {
protected:
    void SetUp() override { folder_.add_icon(); }
    TempResourceFolder folder_;
};

TEST_F(Startup, RunsInOrderWithTheFirstCheckBeforeTheListener) {
    folder_.add_key();
    put_image_on_clipboard(red_square());
    OrvelleProcess app(folder_.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
        << app.transcript().toStdString();
    // The tray reads the mode first; this display has no system tray.
    const QStringList expected{
        QStringLiteral("Config file not found, using default mode: auto"),
        QStringLiteral(
            "System tray not available: the tray icon will appear once a system tray runs; "
            "meanwhile `orvelle --mode auto|hotkey` switches the trigger mode and "
            "`orvelle --quit` ends Orvelle"),
        QStringLiteral("Config file not found, using default mode: auto"),
        QStringLiteral("Current trigger mode: auto"),
        QStringLiteral("New image found in clipboard"),
        QStringLiteral("Entering show_analysis_confirmation function"),
        QStringLiteral("Starting key listener"),
    };
    EXPECT_EQ(app.lines().mid(0, expected.size()), expected);
    // The chain of checks goes on from the loop, and the same image is not new.
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Current trigger mode: auto"), 2, 10s));
    EXPECT_EQ(app.count_lines(QStringLiteral("New image found in clipboard")), 1);
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

// Started from a launcher whose output pipe later closes, the program goes
// on: its next diagnostic line must not end it by SIGPIPE.
TEST_F(Startup, KeepsRunningWhenItsStandardOutputCloses) {
    folder_.add_key();
    OrvelleProcess app(folder_.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
        << app.transcript().toStdString();
    app.close_standard_output();
    // Two checks' worth of lines go into the closed pipe meanwhile.
    wait_until([&] { return !app.running(); }, 4500ms);
    ASSERT_TRUE(app.running()) << app.transcript().toStdString();
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

TEST_F(Startup, NewImagesWhileRunningAreNoticedWithinACheck) {
    folder_.add_key();
    folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    OrvelleProcess app(folder_.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));
    put_image_on_clipboard(red_square());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Image saved for hotkey trigger"), 1, 10s))
        << app.transcript().toStdString();
    put_text_on_clipboard(QStringLiteral("text"));
    put_image_on_clipboard(red_square());
    const int checks = app.count_lines(QStringLiteral("Current trigger mode: hotkey"));
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Current trigger mode: hotkey"), checks + 2, 10s));
    EXPECT_EQ(app.count_lines(QStringLiteral("New image found in clipboard")), 1);
}

TEST_F(Startup, WithoutAKeyTheErrorBoxComesFirstThenEverythingRuns) {
    OrvelleProcess app(folder_.path());
    ASSERT_TRUE(wait_until([] { return !find_windows(QStringLiteral("错误")).isEmpty(); }, 10s))
        << app.transcript().toStdString();
    EXPECT_TRUE(app.lines().isEmpty()) << "nothing may run before the box is dismissed";
    const QString box = find_windows(QStringLiteral("错误")).first();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
        << app.transcript().toStdString();
    // Then the settings window, where the key goes, opens by itself.
    EXPECT_TRUE(wait_until([] { return !find_windows(QStringLiteral("Orvelle 设置")).isEmpty(); }))
        << app.transcript().toStdString();
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("Current trigger mode: auto"), 2, 10s));
}

struct FatalCase {
    const char* name;
    const char* key_file;  // nullptr: a valid key
    bool icon;
    const char* error_part;
};

class StartupEndsEarly : public testing::TestWithParam<FatalCase> {};

TEST_P(StartupEndsEarly, WithAClearErrorAndNonZeroStatus) {
    const FatalCase& c = GetParam();
    TempResourceFolder folder;
    if (c.icon) folder.add_icon();
    if (c.key_file) {
        folder.write(QStringLiteral("resources/key.json"), c.key_file);
    } else {
        folder.add_key();
    }
    OrvelleProcess app(folder.path());
    const int status = app.wait_for_exit(15s);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "crashed or hung: " << app.transcript().toStdString();
    EXPECT_TRUE(app.standard_error().contains(QString::fromUtf8(c.error_part)))
        << app.transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupEndsEarly,
    testing::Values(FatalCase{"key_not_json", "{api_key: x", true, "resources/key.json is damaged"},
                    FatalCase{"key_not_object", "[\"x\"]", true, "not a JSON object"},
                    FatalCase{"key_not_string", "{\"api_key\": 7}", true,
                              "\"api_key\" is not a string"},
                    FatalCase{"icon_missing", nullptr, false, "11.png"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Startup, SigtermAndSigintEndWithStatusZero) {
    folder_.add_key();
    for (const bool use_sigint : {false, true}) {
        OrvelleProcess app(folder_.path());
        ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));
        use_sigint ? app.interrupt() : app.terminate();
        EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
    }
}

// The key error box runs its own event loop before the main one: a signal
// there must close it and end the program cleanly, not kill it.
TEST_F(Startup, SigtermAndSigintWhileTheKeyBoxIsOpenEndWithStatusZero) {
    for (const bool use_sigint : {false, true}) {
        OrvelleProcess app(folder_.path());
        ASSERT_TRUE(wait_until([] { return !find_windows(QStringLiteral("错误")).isEmpty(); }, 10s))
            << app.transcript().toStdString();
        use_sigint ? app.interrupt() : app.terminate();
        EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
        EXPECT_FALSE(app.lines().contains(QStringLiteral("Starting key listener")))
            << "start-up must not go on after the signal";
    }
}

}  // namespace
}  // namespace orvelle
