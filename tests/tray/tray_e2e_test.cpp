// The real program with its icon docked in a real system tray (trayer, over
// XEmbed) on a private display: a right click opens the menu, arrow keys and
// Return pick items, as a user's keyboard would.
#include "fake_service/fake_service.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QImage>
#include <QProcess>

#include <optional>

namespace orvelle {
namespace {

using namespace test;

// The title a window manager shows: _NET_WM_NAME, as UTF-8.
QString shown_title(const QString& window) {
    const QString line = QString::fromUtf8(run_tool(
        QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_NAME")}));
    const qsizetype start = line.indexOf(u'"');
    return start < 0 ? QString() : line.mid(start + 1, line.lastIndexOf(u'"') - start - 1);
}

const QString kAppClass = QStringLiteral("orvelle");

class TrayE2e : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        // An image left on the clipboard would open the prompt window at
        // start, one more visible window than the icon.
        put_text_on_clipboard(QStringLiteral("no image"));
    }

    void start_tray() { ASSERT_TRUE(tray_.start()) << "trayer did not show its panel"; }

    // Starts the program and waits until its icon is docked; the icon is
    // then its only visible window.
    void start_app() {
        app_.emplace(folder_.path());
        ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Starting key listener")))
            << app_->transcript().toStdString();
        ASSERT_TRUE(wait_until([] { return find_windows_of_class(kAppClass).size() == 1; }))
            << "the icon did not dock";
        icon_window_ = find_windows_of_class(kAppClass).first();
    }

    // Right-clicks the icon and presses `keys` in the menu that opens; keys
    // after "Right" go to the submenu once it is open. Callers wait for the
    // outcome they expect.
    void pick(const QStringList& keys) {
        const qsizetype before = find_windows_of_class(kAppClass).size();
        // Successive clicks land on alternate corners of the icon: two right
        // clicks on one spot within the double-click interval make a double
        // click, on which Qt's tray opens no menu.
        const QString offset = (clicks_++ % 2 == 0) ? QStringLiteral("4") : QStringLiteral("17");
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon_window_, offset,
                 offset, QStringLiteral("click"), QStringLiteral("3")});
        qsizetype open = before + 1;
        ASSERT_TRUE(wait_until([&] { return find_windows_of_class(kAppClass).size() == open; }))
            << "the menu did not open; before " << before << " now "
            << find_windows_of_class(kAppClass).join(u' ').toStdString();
        for (const QString& key : keys) {
            xdotool({QStringLiteral("key"), key});
            if (key == QLatin1String("Right")) {
                ++open;
                ASSERT_TRUE(wait_until([&] {
                    return find_windows_of_class(kAppClass).size() == open;
                })) << "the submenu did not open";
            }
        }
    }

    void pick_mode_hotkey() {
        pick({QStringLiteral("Down"), QStringLiteral("Right"), QStringLiteral("Down"),
              QStringLiteral("Return")});
    }
    void pick_about() {
        pick({QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
    }
    void pick_exit() { pick({QStringLiteral("Up"), QStringLiteral("Return")}); }

    TempResourceFolder folder_;
    TrayPanel tray_;
    std::optional<OrvelleProcess> app_;
    QString icon_window_;
    int clicks_ = 0;
};

struct HotkeyPickCase {
    const char* name;
    std::optional<QByteArray> before;  // no file when empty
    QByteArray after;
};

void PrintTo(const HotkeyPickCase& c, std::ostream* out) { *out << c.name; }

class TrayPickHotkey : public TrayE2e, public testing::WithParamInterface<HotkeyPickCase> {};

TEST_P(TrayPickHotkey, StoresTheModeAndTheWatcherFollows) {
    const HotkeyPickCase& c = GetParam();
    if (c.before) folder_.write(QStringLiteral("config.json"), *c.before);
    start_tray();
    start_app();
    pick_mode_hotkey();

    const QString changed = QStringLiteral("Trigger mode changed to: hotkey");
    ASSERT_TRUE(app_->wait_for_line(changed)) << app_->transcript().toStdString();
    const qsizetype at = app_->lines().indexOf(changed);
    EXPECT_EQ(app_->lines().value(at - 1), QStringLiteral("Trigger mode saved: hotkey"));
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")), c.after);

    // The next clipboard check reads the new mode from the file.
    const auto next_check = [&] {
        for (qsizetype i = at + 1; i < app_->lines().size(); ++i) {
            if (app_->lines()[i].startsWith(QLatin1String("Current trigger mode: "))) {
                return app_->lines()[i];
            }
        }
        return QString();
    };
    ASSERT_TRUE(wait_until([&] { return !next_check().isEmpty(); }));
    EXPECT_EQ(next_check(), QStringLiteral("Current trigger mode: hotkey"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayPickHotkey,
    testing::Values(HotkeyPickCase{"no_file", std::nullopt, R"({"trigger_mode": "hotkey"})"},
                    HotkeyPickCase{
                        "other_members",
                        R"({"theme": "dark", "trigger_mode": "auto", "note": "中"})",
                        R"({"theme": "dark", "trigger_mode": "hotkey", "note": "\u4e2d"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TrayE2e, EachAboutPickOpensOneMoreWindow) {
    start_tray();
    start_app();
    pick_about();
    ASSERT_TRUE(wait_until([] { return find_windows(QStringLiteral("关于")).size() == 1; }));
    pick_about();
    ASSERT_TRUE(wait_until([] { return find_windows(QStringLiteral("关于")).size() == 2; }))
        << app_->transcript().toStdString();
    for (const QString& window : find_windows(QStringLiteral("关于"))) {
        EXPECT_EQ(shown_title(window), QStringLiteral("关于"));
    }
}

enum class Ending { exit_item, sigterm, sigint };

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class TrayEnding : public TrayE2e, public testing::WithParamInterface<EndingCase> {};

TEST_P(TrayEnding, EndsWithStatusZeroThoughAWindowIsOpen) {
    start_tray();
    start_app();
    // Open windows are not closed one by one; they must not hold the
    // program either.
    pick_about();
    ASSERT_TRUE(wait_until([] { return find_windows(QStringLiteral("关于")).size() == 1; }));
    switch (GetParam().ending) {
        case Ending::exit_item:
            pick_exit();
            break;
        case Ending::sigterm:
            app_->terminate();
            break;
        case Ending::sigint:
            app_->interrupt();
            break;
    }
    EXPECT_EQ(app_->wait_for_exit(), 0) << app_->transcript().toStdString();
    EXPECT_TRUE(app_->standard_error().isEmpty()) << app_->transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayEnding,
                         testing::Values(EndingCase{"exit_item", Ending::exit_item},
                                         EndingCase{"sigterm", Ending::sigterm},
                                         EndingCase{"sigint", Ending::sigint}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TrayE2e, ExitDuringAnAnalysisRemovesTheIconAtOnceAndDropsTheAnswer) {
    constexpr int kAnswerDelayMs = 4000;
    FakeService service;
    service.set_default(Reply::answer("too late to show").after_ms(kAnswerDelayMs));
    folder_.write(QStringLiteral("config.json"), service.config_json("auto"));
    start_tray();
    start_app();

    put_png_on_clipboard(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png"));
    const QString prompt_window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
    ASSERT_FALSE(prompt_window.isEmpty()) << app_->transcript().toStdString();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(service.wait_for_requests(1, 15s)) << app_->transcript().toStdString();
    ASSERT_TRUE(wait_until([] { return !find_windows(QStringLiteral("分析中")).isEmpty(); }));

    pick_exit();
    // The icon goes at once, while the request is still in flight and the
    // process waits for it.
    ASSERT_TRUE(wait_until([&] {
        return !find_windows_of_class(kAppClass).contains(icon_window_);
    })) << "the icon stayed";
    EXPECT_TRUE(app_->running()) << "ended before the request in flight returned";

    EXPECT_EQ(app_->wait_for_exit(std::chrono::milliseconds(kAnswerDelayMs) + 15s), 0)
        << app_->transcript().toStdString();
    for (const QString& line : app_->lines()) {
        EXPECT_FALSE(line.startsWith(QLatin1String("Displaying Result:")))
            << "an answer after exit opened a window: " << line.toStdString();
    }
    EXPECT_TRUE(app_->standard_error().isEmpty()) << app_->transcript().toStdString();
}

TEST_F(TrayE2e, WithoutATrayTheWatcherRunsAndTheIconDocksWhenOneStarts) {
    OrvelleProcess app(folder_.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
        << app.transcript().toStdString();
    const QString unavailable = QStringLiteral(
        "System tray not available: the tray icon will appear once a system tray runs; "
        "meanwhile `orvelle --mode auto|hotkey` switches the trigger mode and "
        "`orvelle --quit` ends Orvelle");
    EXPECT_EQ(app.count_lines(unavailable), 1);

    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    put_image_on_clipboard(image);
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("New image found in clipboard")))
        << app.transcript().toStdString();
    // The image opened the prompt window; cancel it so the icon is alone.
    const QString prompt_window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
    ASSERT_FALSE(prompt_window.isEmpty());
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(
        wait_until([] { return find_windows(QStringLiteral("请选择分析类型")).isEmpty(); }));

    start_tray();
    EXPECT_TRUE(wait_until([] { return find_windows_of_class(kAppClass).size() == 1; }))
        << "the icon did not dock in the late tray";
    EXPECT_EQ(app.count_lines(unavailable), 1);
}

}  // namespace
}  // namespace orvelle
