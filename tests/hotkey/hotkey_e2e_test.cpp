// F2 end to end: the real program on a private display, real key presses
// from xdotool, real settings files, the real clipboard.
#include "support/orvelle_process.h"
#include "support/program_lines.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QImage>

#include <memory>
#include <optional>

namespace orvelle {
namespace {

using namespace test;

// The program's lines without those of the clipboard checks, which run every
// 2 s on the UI thread and may fall between the lines of a press.
QStringList without_checks(const QStringList& lines) {
    QStringList kept;
    for (const QString& line : lines) {
        if (!line.startsWith(kCheckPrefix)) {
            kept << line;
        }
    }
    return kept;
}

class Hotkey : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        // Each test starts from a clipboard without an image.
        put_text_on_clipboard(QStringLiteral("no image"));
    }

    void write_config(const QByteArray& content) {
        folder_.write(QStringLiteral("config.json"), content);
    }

    std::unique_ptr<OrvelleProcess> start_program() {
        auto app = std::make_unique<OrvelleProcess>(folder_.path());
        EXPECT_TRUE(app->wait_for_line(kListening)) << app->transcript().toStdString();
        return app;
    }

    // The listener goes live a moment after "Starting key listener"; F2 is
    // sent again until the program hears it. Only for states where a press
    // opens nothing, so the repeats do no harm.
    static bool press_until_heard(OrvelleProcess& app) {
        const int before = app.count_lines(kPressed);
        return wait_until(
            [&] {
                xdotool({QStringLiteral("key"), QStringLiteral("F2")});
                return app.wait_for_line(kPressed, before + 1, 300ms);
            },
            20s);
    }

    // One press; waits until the program has heard it.
    static bool press(OrvelleProcess& app, const QString& keys) {
        const int before = app.count_lines(kPressed);
        xdotool({QStringLiteral("key"), keys});
        return app.wait_for_line(kPressed, before + 1);
    }

    // Waits for the next clipboard check: by then the UI thread has run
    // every action posted before it.
    static bool wait_for_next_check(OrvelleProcess& app) {
        const auto checks = [&] {
            int count = 0;
            for (const QString& line : app.lines()) {
                count += line.startsWith(kCheckPrefix) ? 1 : 0;
            }
            return count;
        };
        const int before = checks();
        return wait_until([&] { return checks() > before; }, 10s);
    }

    TempResourceFolder folder_;
};

TEST_F(Hotkey, OpensThePromptWindowForTheRecordedImageOnEveryPress) {
    write_config(R"({"trigger_mode": "hotkey"})");
    auto app = start_program();
    ASSERT_TRUE(press_until_heard(*app)) << app->transcript().toStdString();

    put_image_on_clipboard(square(Qt::blue));
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();
    ASSERT_EQ(app->count_lines(kOpened), 0) << "mode \"hotkey\" opened a window without F2";

    // Each press opens a further window, also with one open already and for
    // the image that has been shown before; modifiers do not matter.
    int opened = 0;
    for (const QString& keys :
         {QStringLiteral("F2"), QStringLiteral("shift+F2"), QStringLiteral("ctrl+F2")}) {
        const int not_met = app->count_lines(kNotMet);
        ASSERT_TRUE(press(*app, keys)) << keys.toStdString() << app->transcript().toStdString();
        ASSERT_TRUE(app->wait_for_line(kOpened, ++opened))
            << keys.toStdString() << app->transcript().toStdString();
        EXPECT_EQ(app->count_lines(kNotMet), not_met);
    }
    ASSERT_TRUE(wait_for_next_check(*app));
    EXPECT_EQ(app->count_lines(kOpened), opened) << app->transcript().toStdString();
    // Each of them is a real prompt window on screen.
    EXPECT_TRUE(wait_until([&] {
        return find_windows(QStringLiteral("请选择分析类型")).size() == opened;
    })) << find_windows(QStringLiteral("请选择分析类型")).size();

    // The listener does not hold the program open.
    app->terminate();
    EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
}

// Once its window has closed, the image's pixels are let go and only its PNG
// is kept; the next press decodes it again and opens the window as before,
// with the same lines.
TEST_F(Hotkey, AnImageWhoseWindowClosedOpensAgainOnTheNextPress) {
    write_config(R"({"trigger_mode": "hotkey"})");
    auto app = start_program();
    ASSERT_TRUE(press_until_heard(*app)) << app->transcript().toStdString();
    const int presses_before = app->count_lines(kPressed);

    put_image_on_clipboard(square(Qt::red));
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();
    const QString title = QStringLiteral("请选择分析类型");
    for (int opened = 1; opened <= 2; ++opened) {
        ASSERT_TRUE(press(*app, QStringLiteral("F2"))) << app->transcript().toStdString();
        ASSERT_TRUE(app->wait_for_line(kOpened, opened)) << app->transcript().toStdString();
        QStringList windows;
        ASSERT_TRUE(wait_until([&] { return !(windows = find_windows(title)).isEmpty(); }))
            << app->transcript().toStdString();
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), windows.first()});
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(wait_until([&] { return find_windows(title).isEmpty(); }));
        // Time for the pixels, no longer used, to be let go.
        wait_until([] { return false; }, 1500ms);
    }
    const QStringList lines = without_checks(app->lines());
    QStringList expected;
    for (int i = 0; i < 2; ++i) {
        expected << kPressed << kOpened;
    }
    EXPECT_EQ(lines.mid(lines.indexOf(kImageSaved) + 1), expected)
        << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kPressed), presses_before + 2);
    EXPECT_EQ(app->standard_error(), QString()) << app->transcript().toStdString();
}

struct NothingOpensCase {
    const char* name;
    const char* config;
    bool image_at_start;
    int opened_at_start;  // windows opened by the clipboard watcher itself
};
void PrintTo(const NothingOpensCase& c, std::ostream* out) { *out << c.name; }

class NothingOpens : public Hotkey, public testing::WithParamInterface<NothingOpensCase> {};

TEST_P(NothingOpens, APressOnlyWritesItsTwoLines) {
    const NothingOpensCase& c = GetParam();
    write_config(c.config);
    if (c.image_at_start) {
        put_image_on_clipboard(square(Qt::darkGreen));
    }
    auto app = start_program();
    ASSERT_EQ(app->count_lines(kOpened), c.opened_at_start) << app->transcript().toStdString();
    ASSERT_TRUE(press_until_heard(*app)) << app->transcript().toStdString();
    ASSERT_TRUE(press(*app, QStringLiteral("shift+F2")));
    const int presses = app->count_lines(kPressed);
    ASSERT_TRUE(app->wait_for_line(kNotMet, presses)) << app->transcript().toStdString();
    ASSERT_TRUE(wait_for_next_check(*app));

    const QStringList lines = without_checks(app->lines());
    const qsizetype first = lines.indexOf(kPressed);
    QStringList expected;
    for (int i = 0; i < presses; ++i) {
        expected << kPressed << kNotMet;
    }
    EXPECT_EQ(lines.mid(first), expected) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kOpened), c.opened_at_start) << app->transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingOpens,
    testing::Values(NothingOpensCase{"before_any_image", R"({"trigger_mode": "hotkey"})", false, 0},
                    NothingOpensCase{"auto_mode", R"({"trigger_mode": "auto"})", true, 1},
                    // Only the exact text "hotkey" arms F2.
                    NothingOpensCase{"other_mode", R"({"trigger_mode": "Hotkey"})", true, 0}),
    [](const auto& info) { return info.param.name; });

// Without a settings file every press writes its three lines in order, while
// every clipboard check writes the "not found" line before its own: the two
// threads' lines may interleave, so a "not found" line is matched to a press
// only when the counts add up. Start-up reads the file more than once before
// the listener starts; only what follows is looked at.
testing::AssertionResult presses_in_order(QStringList lines) {
    const qsizetype listening = lines.indexOf(kListening);
    if (listening < 0) {
        return testing::AssertionFailure() << "the listener was not started";
    }
    lines = lines.mid(listening + 1);
    if (!lines.isEmpty() && lines.last() == kNoConfig) {
        lines.removeLast();  // a check caught halfway
    }
    enum class Expecting { press, not_found, not_met } expecting = Expecting::press;
    int presses = 0;
    int checks = 0;
    int not_found = 0;
    for (const QString& line : lines) {
        if (line.startsWith(kCheckPrefix)) {
            ++checks;
        } else if (line == kNoConfig) {
            ++not_found;
            if (expecting == Expecting::not_found) {
                expecting = Expecting::not_met;
            }
        } else if (line == kPressed) {
            if (expecting != Expecting::press) {
                return testing::AssertionFailure() << "a press began before the last one ended";
            }
            ++presses;
            expecting = Expecting::not_found;
        } else if (line == kNotMet) {
            if (expecting != Expecting::not_met) {
                return testing::AssertionFailure() << "\"Conditions not met\" came out of order";
            }
            expecting = Expecting::press;
        } else if (line == kOpened) {
            return testing::AssertionFailure() << "a window opened";
        }
    }
    if (presses == 0 || expecting != Expecting::press) {
        return testing::AssertionFailure() << "no complete press";
    }
    if (not_found != checks + presses) {
        return testing::AssertionFailure() << not_found << " \"not found\" lines for " << checks
                                           << " checks and " << presses << " presses";
    }
    return testing::AssertionSuccess();
}

TEST_F(Hotkey, WithoutASettingsFileEachPressSaysSoBetweenItsTwoLines) {
    auto app = start_program();
    ASSERT_TRUE(press_until_heard(*app)) << app->transcript().toStdString();
    ASSERT_TRUE(press(*app, QStringLiteral("ctrl+F2")));
    QStringList lines;
    ASSERT_TRUE(wait_until([&] {
        lines = app->lines();
        return lines.count(kNotMet) == lines.count(kPressed);
    })) << app->transcript().toStdString();
    EXPECT_TRUE(presses_in_order(lines)) << app->transcript().toStdString();
}

struct Step {
    const char* config;  // nullptr: no settings file
    bool opens;
    const char* also_written;  // a line the press writes between its two, or nullptr
};

// The mode is read afresh at every press: each step changes the file and
// presses once. A damaged file in between does not stop the listener.
TEST_F(Hotkey, AModeWrittenToTheFileIsInForceAtTheVeryNextPress) {
    const Step steps[] = {
        {R"({"trigger_mode": "hotkey"})", true, nullptr},
        {R"({"trigger_mode": "auto"})", false, nullptr},
        {R"({"trigger_mode": "hotkey", "note": "x"})", true, nullptr},
        {R"({"trigger_mode": )", false,
         "Config file is damaged (not valid JSON), using default mode: auto"},
        {R"({"trigger_mode": "hotkey"})", true, nullptr},
        {nullptr, false, "Config file not found, using default mode: auto"},
        {R"({"trigger_mode": "hotkey"})", true, nullptr},
        {R"({"other": 1})", false, nullptr},
        {R"({"trigger_mode": "hotkey"})", true, nullptr},
    };
    write_config(R"({"trigger_mode": "hotkey"})");
    auto app = start_program();
    ASSERT_TRUE(press_until_heard(*app)) << app->transcript().toStdString();
    put_image_on_clipboard(square(Qt::magenta));
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();

    const QStringList keys{QStringLiteral("F2"), QStringLiteral("shift+F2"),
                           QStringLiteral("ctrl+F2")};
    int opened = 0;
    int step_number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.config ? step.config : "no settings file");
        if (step.config) {
            write_config(step.config);
        } else {
            ASSERT_TRUE(QFile::remove(folder_.file_path(QStringLiteral("config.json"))));
        }
        const int not_met = app->count_lines(kNotMet);
        const qsizetype lines_before = app->lines().size();
        ASSERT_TRUE(press(*app, keys[step_number++ % keys.size()]))
            << app->transcript().toStdString();
        if (step.opens) {
            opened += 1;
            ASSERT_TRUE(app->wait_for_line(kOpened, opened)) << app->transcript().toStdString();
        } else {
            ASSERT_TRUE(app->wait_for_line(kNotMet, not_met + 1))
                << app->transcript().toStdString();
        }
        if (step.also_written) {
            const QStringList press_lines = app->lines().mid(lines_before);
            const qsizetype pressed = press_lines.indexOf(kPressed);
            const qsizetype ended = press_lines.indexOf(kNotMet, pressed);
            EXPECT_GT(press_lines.mid(pressed, ended - pressed)
                          .indexOf(QString::fromUtf8(step.also_written)),
                      0)
                << app->transcript().toStdString();
        }
    }
    ASSERT_TRUE(wait_for_next_check(*app));
    EXPECT_EQ(app->count_lines(kOpened), opened) << app->transcript().toStdString();
    app->terminate();
    EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
}

// A hotkey of the user's choosing, from the settings file: that combination
// opens the prompt window in mode "hotkey", and F2 is a key like any other.
TEST_F(Hotkey, AChosenHotkeyOpensThePromptWindowAndF2NoLongerDoes) {
    write_config(R"({"trigger_mode": "hotkey", "hotkey": "Ctrl+Shift+A"})");
    auto app = start_program();
    const QString pressed = QStringLiteral("Ctrl+Shift+A key pressed!");
    // Heard once the listener is live; with no image it opens nothing.
    ASSERT_TRUE(wait_until(
        [&] {
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+a")});
            return app->wait_for_line(pressed, 1, 300ms);
        },
        20s))
        << app->transcript().toStdString();

    put_image_on_clipboard(square(Qt::green));
    ASSERT_TRUE(app->wait_for_line(kImageSaved)) << app->transcript().toStdString();
    xdotool({QStringLiteral("key"), QStringLiteral("F2")});
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    const int heard = app->count_lines(pressed);
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+a")});
    ASSERT_TRUE(app->wait_for_line(pressed, heard + 1)) << app->transcript().toStdString();
    ASSERT_TRUE(app->wait_for_line(kOpened)) << app->transcript().toStdString();
    ASSERT_TRUE(wait_for_next_check(*app));
    // F2 and Ctrl+A were heard by no one: one window, no F2 line.
    EXPECT_EQ(app->count_lines(kOpened), 1) << app->transcript().toStdString();
    EXPECT_EQ(app->count_lines(kPressed), 0) << app->transcript().toStdString();
    EXPECT_TRUE(
        wait_until([&] { return find_windows(QStringLiteral("请选择分析类型")).size() == 1; }));
    app->terminate();
    EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
}

}  // namespace
}  // namespace orvelle
