// The real program by keyboard alone: real key presses (xdotool) in the
// windows it opens for a copied screenshot, the loopback fake service in
// place of the model, the X clipboard read back. No mouse event anywhere.
#include "fake_service/fake_service.h"
#include "storage/prompt_file.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <thread>

namespace orvelle {
namespace {

using namespace test;

const QString kScreenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png");
const QString kPromptTitle = QStringLiteral("请选择分析类型");
const QString kResultTitle = QStringLiteral("AI图片识别结果");

// Long enough for a request that Enter did start to reach the service.
constexpr auto kSettle = 1500ms;

class KeyboardOnly : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        folder_.write(QStringLiteral("config.json"), service_.config_json("auto"));
        app_.emplace(folder_.path());
        ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Starting key listener")))
            << app_->transcript().toStdString();
    }

    // Copies the screenshot; the prompt window opens and takes the keyboard.
    QString open_prompt_window() {
        put_png_on_clipboard(kScreenshot);
        const QString window = wait_for_window_titled(kPromptTitle);
        EXPECT_FALSE(window.isEmpty()) << app_->transcript().toStdString();
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        return window;
    }

    static void keys(const QStringList& names) {
        xdotool(
            QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80")} +
            names);
    }

    // The prompt the service was asked about in request `index`.
    QString sent_prompt(std::size_t index) const {
        const auto body = nlohmann::json::parse(service_.requests().at(index).body);
        return QString::fromStdString(
            body.at("messages").at(0).at("content").at(0).at("text").get<std::string>());
    }

    // With ORVELLE_SCREENSHOTS naming a folder, the display as it is now goes
    // there as `name`.png, for a person to look at the focus rings.
    static void look(const char* name) {
        const QString folder = qEnvironmentVariable("ORVELLE_SCREENSHOTS");
        if (!folder.isEmpty()) {
            save_screenshot(folder + QLatin1Char('/') + QLatin1String(name) +
                            QStringLiteral(".png"));
        }
    }

    static QString clipboard_text() {
        try {
            return read_clipboard_text();
        } catch (const std::exception&) {
            return {};  // an image, or nothing: no text
        }
    }

    TempResourceFolder folder_;
    FakeService service_;
    std::optional<OrvelleProcess> app_;
};

// From the chosen option the window opens on, Tab leads to 开始分析(Enter),
// 取消(Esc), 新增提示词, 删除提示词. Enter acts on the focused button; only the
// analyse button and Enter elsewhere send the image.
struct PromptKeys {
    const char* name;
    QStringList keys;
    bool sends;
    bool closes;
};

void PrintTo(const PromptKeys& c, std::ostream* out) { *out << c.name; }

class PromptWindowKeys : public KeyboardOnly, public testing::WithParamInterface<PromptKeys> {};

TEST_P(PromptWindowKeys, EnterActsOnTheFocusedButton) {
    const PromptKeys& c = GetParam();
    const QString window = open_prompt_window();
    ASSERT_FALSE(window.isEmpty());
    keys(c.keys);

    if (c.closes) {
        EXPECT_TRUE(wait_until([] { return find_windows(kPromptTitle).isEmpty(); }))
            << "the prompt window stayed open";
    }
    if (c.sends) {
        ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app_->transcript().toStdString();
        EXPECT_EQ(sent_prompt(0), default_prompts().first());
    } else {
        EXPECT_FALSE(service_.wait_for_requests(1, kSettle))
            << "the image went to the service: " << app_->transcript().toStdString();
        EXPECT_TRUE(find_windows(QStringLiteral("分析中")).isEmpty());
    }
    if (!c.closes) {
        EXPECT_EQ(find_windows(kPromptTitle).size(), 1);
    }
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("新增提示词")).isEmpty(); }))
        << "Escape left the add dialog open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptWindowKeys,
    testing::Values(
        PromptKeys{"EnterOnTheChosenOption", {QStringLiteral("Return")}, true, true},
        PromptKeys{"EnterOnAnalyse", {QStringLiteral("Tab"), QStringLiteral("Return")}, true, true},
        PromptKeys{"EnterOnCancel",
                   {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Return")},
                   false,
                   true},
        PromptKeys{"SpaceOnCancel",
                   {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("space")},
                   false,
                   true},
        PromptKeys{"Escape", {QStringLiteral("Escape")}, false, true},
        // Enter on 新增提示词 opens the add dialog; Escape closes only that.
        PromptKeys{"EnterOnAddThenEscape",
                   {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                    QStringLiteral("Return"), QStringLiteral("Escape")},
                   false,
                   false}),
    [](const auto& info) { return info.param.name; });

// Arrows move the choice; Enter sends the option chosen, not the first.
struct ArrowCase {
    const char* name;
    QStringList keys;
    int sent;  // index into the default prompts
};

void PrintTo(const ArrowCase& c, std::ostream* out) { *out << c.name; }

class PromptArrows : public KeyboardOnly, public testing::WithParamInterface<ArrowCase> {};

TEST_P(PromptArrows, EnterSendsTheOptionChosen) {
    const ArrowCase& c = GetParam();
    ASSERT_FALSE(open_prompt_window().isEmpty());
    keys(c.keys);
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app_->transcript().toStdString();
    EXPECT_EQ(sent_prompt(0), default_prompts().at(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptArrows,
    testing::Values(
        ArrowCase{"Down", {QStringLiteral("Down"), QStringLiteral("Return")}, 1},
        ArrowCase{"DownDownUp",
                  {QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Up"),
                   QStringLiteral("Return")},
                  1},
        // Past the last option the choice stays on it.
        ArrowCase{"PastTheEnd",
                  {QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Down"),
                   QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")},
                  3},
        // The choice, not the focus, decides: away to 取消(Esc) and back by
        // Shift+Tab lands on the chosen option again.
        ArrowCase{"ChosenThenTabbedBack",
                  {QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Tab"),
                   QStringLiteral("Tab"), QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"),
                   QStringLiteral("Return")},
                  2}),
    [](const auto& info) { return info.param.name; });

// A prompt added by keyboard is the last option, reached with the arrows,
// and sent.
TEST_F(KeyboardOnly, AnAddedPromptIsReachedWithTheArrowsAndSent) {
    const QString window = open_prompt_window();
    ASSERT_FALSE(window.isEmpty());
    keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
          QStringLiteral("Return")});
    const QString dialog = wait_for_window_titled(QStringLiteral("新增提示词"));
    ASSERT_FALSE(dialog.isEmpty());
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
             QStringLiteral("count the cats")});
    keys({QStringLiteral("Tab"), QStringLiteral("Return")});  // Enter on 确认
    ASSERT_TRUE(wait_until([] { return find_windows(QStringLiteral("新增提示词")).isEmpty(); }));
    ASSERT_TRUE(wait_until(
        [&] { return folder_.read(QStringLiteral("prompts.txt")).contains("count the cats"); }));

    // Back in the prompt window, the keyboard is still on 新增提示词.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    keys({QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"),
          QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Down"),
          QStringLiteral("Down")});
    look("prompt-window-added-option-chosen");
    keys({QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app_->transcript().toStdString();
    EXPECT_EQ(sent_prompt(0), QStringLiteral("count the cats"));
}

// The delete confirmation starts on 否: Enter keeps the prompt. Escape
// closes it the same way; Tab back to 是 and Enter deletes.
TEST_F(KeyboardOnly, TheDeleteConfirmationStartsOnNo) {
    const QString window = open_prompt_window();
    ASSERT_FALSE(window.isEmpty());
    const QByteArray before = folder_.read(QStringLiteral("prompts.txt"));
    const auto open_dialog = [&] {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        // From the option: 开始分析, 取消, 新增, 删除.
        keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
              QStringLiteral("Tab"), QStringLiteral("Return")});
        const QString dialog = wait_for_window_titled(QStringLiteral("确认删除"));
        if (!dialog.isEmpty())
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog});
        return dialog;
    };
    const auto closed = [] { return find_windows(QStringLiteral("确认删除")).isEmpty(); };

    for (const QString& key : {QStringLiteral("Return"), QStringLiteral("Escape")}) {
        SCOPED_TRACE(key.toStdString());
        ASSERT_FALSE(open_dialog().isEmpty());
        keys({key});
        ASSERT_TRUE(wait_until(closed));
        EXPECT_EQ(folder_.read(QStringLiteral("prompts.txt")), before);
        // The focus went back to 删除提示词 in the prompt window; back to the
        // option for the next round.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        keys({QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"),
              QStringLiteral("shift+Tab")});
    }

    ASSERT_FALSE(open_dialog().isEmpty());
    look("delete-dialog-opened");
    keys({QStringLiteral("shift+Tab"), QStringLiteral("Return")});
    ASSERT_TRUE(wait_until(closed));
    EXPECT_TRUE(wait_until([&] {
        return !folder_.read(QStringLiteral("prompts.txt"))
                    .contains(default_prompts().first().toUtf8());
    }));
}

// The whole road: a screenshot, the second prompt by the arrows, the answer,
// a follow-up, the transcript copied with Enter on 复制结果, Enter on
// 关闭(Esc).
TEST_F(KeyboardOnly, TheWholeRoadWithoutAMouse) {
    service_.push(Reply::answer("A terminal and a clock."));
    service_.push(Reply::answer("Ten past ten."));
    ASSERT_FALSE(open_prompt_window().isEmpty());
    look("prompt-window-opened");
    keys({QStringLiteral("Down")});
    look("prompt-window-after-down");
    keys({QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app_->transcript().toStdString();
    EXPECT_EQ(sent_prompt(0), default_prompts().at(1));

    const QString result = wait_for_window_titled(kResultTitle);
    ASSERT_FALSE(result.isEmpty()) << app_->transcript().toStdString();
    ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Displaying Result: A terminal and a clock.")));
    // Switching to the window, as Alt+Tab does, puts the keyboard in the entry.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), result});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
             QStringLiteral("What time is it?")});
    keys({QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(2, 15s)) << app_->transcript().toStdString();

    // Back from the entry past the transcript and 关闭(Esc) to 复制结果
    // (forwards, 发送 is skipped while it is disabled for an arriving answer):
    // Enter there copies and sends nothing more.
    const QString expected =
        QStringLiteral("A terminal and a clock.\nUser: What time is it?\n\nAI: Ten past ten.\n\n");
    keys({QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab")});
    QString copied;
    EXPECT_TRUE(wait_until(
        [&] {
            copied = clipboard_text();
            if (copied == expected) return true;
            keys({QStringLiteral("Return")});  // again, until the answer is in
            return false;
        },
        15s))
        << copied.toStdString();
    look("result-window-copied");
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(service_.requests().size(), 2u) << "Enter on 复制结果 sent a question";

    // Past 关闭(Esc) to the transcript: its caret selects the first line,
    // which Ctrl+C copies.
    keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("ctrl+Home"),
          QStringLiteral("shift+End"), QStringLiteral("ctrl+c")});
    EXPECT_TRUE(wait_until([] {
        return clipboard_text() == QLatin1String("A terminal and a clock.");
    })) << clipboard_text().toStdString();

    // Back to 关闭(Esc); Enter closes.
    keys({QStringLiteral("shift+Tab"), QStringLiteral("Return")});
    EXPECT_TRUE(wait_until([] { return find_windows(kResultTitle).isEmpty(); }));
    EXPECT_EQ(service_.requests().size(), 2u);
    app_->terminate();
    EXPECT_EQ(app_->wait_for_exit(), 0) << app_->transcript().toStdString();
}

}  // namespace
}  // namespace orvelle
