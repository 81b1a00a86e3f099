// The tray's menu and About window in this process, on a private display:
// marks read from the real QActions after the submenu opened, picks made by
// real clicks, files in a real temporary resource folder.
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"
#include "tray/about_window.h"
#include "tray/tray_icon.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace orvelle {
namespace {

using test::captured_stdout;
using test::TempResourceFolder;
using test::wait_until;
using namespace std::chrono_literals;

struct Marks {
    bool auto_marked;
    bool hotkey_marked;
    bool operator==(const Marks&) const = default;
};

void PrintTo(const Marks& marks, std::ostream* out) {
    *out << "{auto: " << marks.auto_marked << ", hotkey: " << marks.hotkey_marked << "}";
}

class Tray : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        root_window_ = std::make_unique<QWidget>();
        root = root_window_.get();
    }

    void TearDown() override {
        // The icon, its menu and every About window are owned by root.
        root_window_.reset();
        ASSERT_TRUE(icon.isNull());
    }

    QMenu* mode_menu() const {
        return icon->contextMenu()->findChild<QMenu*>(QStringLiteral("trigger_mode_menu"));
    }
    QAction* mode_item(const char* name) const {
        return mode_menu()->findChild<QAction*>(QString::fromLatin1(name));
    }

    // Opens the submenu as the tray would, so the marks are worked out, and
    // reads them off its items.
    Marks shown_marks() {
        open_mode_menu();
        const Marks marks{mode_item("auto_mode_item")->isChecked(),
                          mode_item("hotkey_mode_item")->isChecked()};
        mode_menu()->hide();
        return marks;
    }

    void open_mode_menu() {
        mode_menu()->popup(QPoint(200, 200));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mode_menu()));
    }

    // A real click on a mode item of the open submenu; returns what it wrote.
    std::string click_mode_item(const char* name) {
        open_mode_menu();
        QMenu* menu = mode_menu();
        const QPoint point = menu->actionGeometry(mode_item(name)).center();
        return captured_stdout([&] {
            QTest::mouseClick(menu, Qt::LeftButton, {}, point);
            wait_until([menu] { return !menu->isVisible(); }, 5s);
        });
    }

    TempResourceFolder folder_;
    std::unique_ptr<QWidget> root_window_;
};

QStringList texts_of(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions()) texts << action->text();
    return texts;
}

TEST_F(Tray, ShowsTheNamedIconWithTheMenuInOrder) {
    setup_tray_icon(root);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon->objectName(), QStringLiteral("ClipboardWatcher"));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Orvelle"));
    EXPECT_FALSE(icon->icon().isNull());
    EXPECT_TRUE(icon->isVisible());

    EXPECT_EQ(
        texts_of(icon->contextMenu()),
        (QStringList{QStringLiteral("分析动作触发模式"), QStringLiteral("关于"),
                     QStringLiteral("历史记录"), QStringLiteral("设置"), QStringLiteral("退出")}));
    EXPECT_EQ(icon->contextMenu()->actions().first()->menu(), mode_menu());
    EXPECT_EQ(texts_of(mode_menu()),
              (QStringList{QStringLiteral("实时自动触发"), QStringLiteral("快捷键触发 (按F2)")}));
    for (const QAction* item : mode_menu()->actions()) {
        // Check marks, not radio marks: no exclusive group ties the two.
        EXPECT_TRUE(item->isCheckable());
        EXPECT_TRUE(item->actionGroup() == nullptr || !item->actionGroup()->isExclusive());
    }
}

struct StoredModeCase {
    const char* name;
    std::optional<QByteArray> config;  // no file when empty
    Marks marks;
};

void PrintTo(const StoredModeCase& c, std::ostream* out) { *out << c.name; }

class TrayStoredMode : public Tray, public testing::WithParamInterface<StoredModeCase> {};

TEST_P(TrayStoredMode, MarksTheStoredModeAtStart) {
    const StoredModeCase& c = GetParam();
    if (c.config) folder_.write(QStringLiteral("config.json"), *c.config);
    setup_tray_icon(root);
    EXPECT_EQ(shown_marks(), c.marks);
    EXPECT_EQ(folder_.exists(QStringLiteral("config.json")), c.config.has_value())
        << "opening the menu must not write the settings file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayStoredMode,
    testing::Values(StoredModeCase{"no_file", std::nullopt, {true, false}},
                    StoredModeCase{"auto", R"({"trigger_mode": "auto"})", {true, false}},
                    StoredModeCase{
                        "hotkey", R"({"theme": 1, "trigger_mode": "hotkey"})", {false, true}},
                    StoredModeCase{"other_value", R"({"trigger_mode": "F2"})", {false, false}},
                    StoredModeCase{"no_member", R"({"theme": 1})", {true, false}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Tray, EachPickIsStoredThenMarked) {
    setup_tray_icon(root);
    EXPECT_EQ(click_mode_item("hotkey_mode_item"),
              "Trigger mode saved: hotkey\nTrigger mode changed to: hotkey\n");
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")), R"({"trigger_mode": "hotkey"})");
    EXPECT_EQ(shown_marks(), (Marks{false, true}));

    // Clicking the marked item makes Qt clear its mark; the pick still
    // stands, and the menu shows it again next time.
    EXPECT_EQ(click_mode_item("hotkey_mode_item"),
              "Trigger mode saved: hotkey\nTrigger mode changed to: hotkey\n");
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")), R"({"trigger_mode": "hotkey"})");
    EXPECT_EQ(shown_marks(), (Marks{false, true}));

    EXPECT_EQ(click_mode_item("auto_mode_item"),
              "Trigger mode saved: auto\nTrigger mode changed to: auto\n");
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")), R"({"trigger_mode": "auto"})");
    EXPECT_EQ(shown_marks(), (Marks{true, false}));
}

TEST_F(Tray, AFailedSaveLeavesTheMarkWithWhatTheFileHolds) {
    // A folder where the settings file should be: neither readable as a
    // file nor replaceable, whoever runs the test (root included).
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("config.json")));
    setup_tray_icon(root);
    const std::string output = click_mode_item("hotkey_mode_item");
    EXPECT_EQ(output.rfind("Could not save trigger mode", 0), 0u) << output;
    EXPECT_EQ(output.find("Trigger mode changed to"), std::string::npos) << output;
    EXPECT_EQ(shown_marks(), (Marks{true, false}));
    EXPECT_EQ(load_trigger_mode(), QStringLiteral("auto"));
}

TEST(IconImage, IsASquareTileWithTransparentCorners) {
    // Opaque corners draw as dark squares around the tile on any background.
    const QImage image(QStringLiteral(ORVELLE_SOURCE_DIR "/resources/11.png"));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    EXPECT_GE(image.width(), 48) << "too small to stay sharp in the About window";
    const int last = image.width() - 1;
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)}) {
        EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
    }
    EXPECT_EQ(image.pixelColor(last / 2, last / 2).alpha(), 255);
}

struct IconCase {
    const char* name;
    std::optional<QByteArray> content;  // no file when empty; a prefix of the real icon when "cut"
};

void PrintTo(const IconCase& c, std::ostream* out) { *out << c.name; }

class TrayIconFile : public testing::TestWithParam<IconCase> {};

TEST_P(TrayIconFile, AnUnusableIconEndsSetupNamingTheFile) {
    const IconCase& c = GetParam();
    TempResourceFolder folder;
    if (c.content) {
        QByteArray content = *c.content;
        if (content == "cut") {
            folder.add_icon();
            content = folder.read(QStringLiteral("11.png")).left(100);
        }
        folder.write(QStringLiteral("11.png"), content);
    }
    QWidget root_window;
    try {
        setup_tray_icon(&root_window);
        FAIL() << "setup_tray_icon accepted the icon";
    } catch (const ResourceFileError& error) {
        EXPECT_NE(std::string(error.what()).find("11.png"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(icon.isNull()) << "no icon may be left half built";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayIconFile,
                         testing::Values(IconCase{"missing", std::nullopt},
                                         IconCase{"not_an_image", "just some text"},
                                         IconCase{"empty", ""}, IconCase{"cut_short", "cut"}),
                         [](const auto& info) { return info.param.name; });

// The hotkey item names the key "config.json" holds, read when the submenu
// opens, so a key saved in the settings window shows without a restart.
TEST_F(Tray, TheHotkeyItemNamesTheChosenKey) {
    setup_tray_icon(root);
    const auto shown = [&] {
        open_mode_menu();
        const QString text = mode_item("hotkey_mode_item")->text();
        mode_menu()->hide();
        return text;
    };
    EXPECT_EQ(shown(), QStringLiteral("快捷键触发 (按F2)"));
    folder_.write(QStringLiteral("config.json"),
                  R"({"trigger_mode": "hotkey", "hotkey": "Ctrl+Shift+A"})");
    EXPECT_EQ(shown(), QStringLiteral("快捷键触发 (按Ctrl+Shift+A)"));
    folder_.write(QStringLiteral("config.json"), R"({"hotkey": "F2"})");
    EXPECT_EQ(shown(), QStringLiteral("快捷键触发 (按F2)"));
}

// The settings item sits between 关于 and 退出 and opens the settings window.
TEST_F(Tray, TheSettingsItemOpensTheSettingsWindow) {
    setup_tray_icon(root);
    QAction* item = icon->contextMenu()->findChild<QAction*>(QStringLiteral("settings_item"));
    ASSERT_NE(item, nullptr);
    captured_stdout([&] {
        item->trigger();
        EXPECT_TRUE(wait_until([] {
            return !root->findChildren<QWidget*>(QStringLiteral("settings_window")).isEmpty();
        }));
    });
    EXPECT_EQ(
        root->findChildren<QWidget*>(QStringLiteral("settings_window")).first()->windowTitle(),
        QStringLiteral("Orvelle 设置"));
}

QList<QWidget*> about_windows() {
    return root->findChildren<QWidget*>(QStringLiteral("about_window"), Qt::FindDirectChildrenOnly);
}

// Unlike About, one history window at a time: a second pick brings it back.
TEST_F(Tray, TheHistoryItemOpensOneHistoryWindow) {
    setup_tray_icon(root);
    QAction* history_item =
        icon->contextMenu()->findChild<QAction*>(QStringLiteral("history_item"));
    ASSERT_NE(history_item, nullptr);
    const auto history_windows = [] {
        QList<QWidget*> found;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == QLatin1String("history_window") && window->isVisible()) {
                found.append(window);
            }
        }
        return found;
    };
    history_item->trigger();
    ASSERT_TRUE(wait_until([&] { return history_windows().size() == 1; }));
    EXPECT_EQ(history_windows().first()->windowTitle(), QStringLiteral("历史记录"));
    history_item->trigger();
    QTest::qWait(200);
    EXPECT_EQ(history_windows().size(), 1);
    history_windows().first()->close();
}

TEST_F(Tray, EachAboutPickOpensOneMoreWindowOnTopWithTheFocus) {
    setup_tray_icon(root);
    QAction* about_item = icon->contextMenu()->findChild<QAction*>(QStringLiteral("about_item"));
    ASSERT_NE(about_item, nullptr);

    about_item->trigger();
    // The menu hands the window to the UI loop rather than building it itself.
    EXPECT_TRUE(about_windows().isEmpty());
    ASSERT_TRUE(wait_until([] { return about_windows().size() == 1; }));
    about_item->trigger();
    ASSERT_TRUE(wait_until([] { return about_windows().size() == 2; }));

    QWidget* newest = about_windows().last();
    EXPECT_TRUE(wait_until([newest] { return QApplication::activeWindow() == newest; }))
        << "the newest About window must take the focus";
    const QImage image(folder_.file_path(QStringLiteral("11.png")));
    for (QWidget* window : about_windows()) {
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), QStringLiteral("关于"));
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(window->findChildren<QAbstractButton*>().isEmpty());

        const auto* picture = window->findChild<QLabel*>(QStringLiteral("about_icon"));
        const auto* text = window->findChild<QLabel*>(QStringLiteral("about_text"));
        ASSERT_NE(picture, nullptr);
        ASSERT_NE(text, nullptr);
        // The icon at its own size, 10 px clear above and below it, and the
        // text 10 px clear of it and of the bottom.
        EXPECT_EQ(picture->pixmap().size(), image.size());
        EXPECT_EQ(picture->geometry().top(), 10);
        EXPECT_EQ(picture->height(), image.height());
        EXPECT_EQ(text->geometry().top(), picture->geometry().bottom() + 1 + 20);
        EXPECT_EQ(text->geometry().bottom() + 1 + 10, window->height());

        const QStringList lines = text->text().split(u'\n');
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines[0], QStringLiteral("Orvelle截图伴侣 v1.2"));
        // The version named is the project's major.minor, as --version has it.
        EXPECT_TRUE(
            QStringLiteral(ORVELLE_PROJECT_VERSION).startsWith(lines[0].section(u'v', -1) + u'.'))
            << "project version " << ORVELLE_PROJECT_VERSION;
        EXPECT_FALSE(lines[1].trimmed().isEmpty());
        EXPECT_TRUE(text->alignment().testFlag(Qt::AlignHCenter));
    }
}

struct ExitCase {
    const char* name;
    bool from_other_thread;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class TrayExit : public Tray, public testing::WithParamInterface<ExitCase> {};

TEST_P(TrayExit, HidesTheIconAndEndsTheLoopLeavingWindowsAsTheyAre) {
    setup_tray_icon(root);
    show_about_dialog();
    QWidget* about = about_windows().value(0);
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));

    bool hidden_at_once = false;
    std::thread other;
    QTimer::singleShot(0, [&] {
        if (GetParam().from_other_thread) {
            other = std::thread([] { handle_exit(root); });
        } else {
            icon->contextMenu()->findChild<QAction*>(QStringLiteral("exit_item"))->trigger();
            hidden_at_once = !icon->isVisible();
        }
    });
    // Ends the loop with another status should the exit never come.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    guard.stop();
    if (other.joinable()) other.join();

    EXPECT_FALSE(icon->isVisible());
    if (!GetParam().from_other_thread) {
        EXPECT_TRUE(hidden_at_once) << "the icon must go before the loop ends";
    }
    EXPECT_TRUE(about->isVisible()) << "open windows go with the process, not one by one";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayExit,
                         testing::Values(ExitCase{"exit_item", false},
                                         ExitCase{"other_thread", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle
