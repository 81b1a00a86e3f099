// The real program as a screen reader sees it: its windows read through
// AT-SPI (the system Python's pyatspi, tests/windows/atspi_probe.py) on a
// private session bus with the accessibility bus switched on, while real key
// presses drive it and the loopback fake service answers.
#include "fake_service/fake_service.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <stdexcept>

namespace orvelle {
namespace {

using namespace test;
using nlohmann::json;

const QString kScreenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png");
// The titles the program gives its windows; probe and window_named match them exactly.
const QString kPromptTitle = QStringLiteral("请选择分析类型");
const QString kAddTitle = QStringLiteral("新增提示词");
const QString kDeleteTitle = QStringLiteral("确认删除");
const QString kWaitingTitle = QStringLiteral("分析中");
const QString kResultTitle = QStringLiteral("AI图片识别结果");
const QString kHint = QStringLiteral("试着追问一下AI");

// A session bus of the test's own, with the system's service files, so the
// accessibility bus (org.a11y.Bus) starts on demand like on a desktop.
class SessionBus final {
public:
    // --print-address=1 makes the daemon write its address on standard output; the constructor
    // waits up to ten seconds for the process and twenty for that line, and throws if either never
    // comes.
    SessionBus() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(10000) ||
            !wait_until([&] { return daemon_.canReadLine(); }, 20s)) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        // The first output line, trimmed, is the bus address every child process is given.
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    // Stops the daemon and waits up to five seconds for it to exit.
    ~SessionBus() {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    // The object owns a running process, so it cannot be copied.
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The system environment with only the session bus address replaced, so gdbus, the probe and
    // the program all talk over this one private bus.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        return environment;
    }

private:
    QProcess daemon_;
    QString address_;
};

// Throws if the JSON value is not a string.
QString as_text(const json& value) { return QString::fromStdString(value.get<std::string>()); }

// True when the state name appears in the item's "states" array.
bool has_state(const json& item, const char* state) {
    for (const json& each : item.at("states")) {
        if (each == state) return true;
    }
    return false;
}

// Members are built in the order declared and destroyed in reverse: the bus exists before anything
// uses it, and app_, declared last, is destroyed first, before the fake service, the folder, the
// tray and the bus.
class Accessibility : public testing::Test {
protected:
    // The resource folder gets the icon, the key and a config pointing at the fake service before
    // the program reads it.
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        folder_.write(QStringLiteral("config.json"), service_.config_json("auto"));
        // What a desktop does when a screen reader starts.
        run(QStringLiteral("gdbus"),
            {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
             QStringLiteral("org.a11y.Bus"), QStringLiteral("--object-path"),
             QStringLiteral("/org/a11y/bus"), QStringLiteral("--method"),
             QStringLiteral("org.freedesktop.DBus.Properties.Set"),
             QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
             QStringLiteral("<true>")});
    }

    // The environment uses the private bus and forces Qt's accessibility on; the test waits for
    // the key listener line so that later clipboard changes and key presses are not sent to a
    // program still starting.
    void start_app() {
        QProcessEnvironment environment = bus_.environment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        app_.emplace(folder_.path(), QStringList(), environment);
        ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Starting key listener")))
            << app_->transcript().toStdString();
    }

    // Runs a program on the private bus for up to thirty seconds. A crash or timeout adds a
    // failure and returns nothing; a non-zero exit adds a failure with its standard error but
    // still returns the standard output.
    QByteArray run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(bus_.environment());
        process.start(program, arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << program.toStdString() << " did not finish";
            return {};
        }
        if (process.exitCode() != 0) {
            ADD_FAILURE() << program.toStdString()
                          << " failed: " << process.readAllStandardError().toStdString();
        }
        return process.readAllStandardOutput();
    }

    // The program's windows as AT-SPI shows them, once `titles` all show.
    json probe(const QStringList& titles) {
        // The probe is given the program's process id and the titles to wait for, and prints the
        // windows as JSON.
        const QByteArray out =
            run(QStringLiteral("/usr/bin/python3"),
                QStringList{QStringLiteral(ORVELLE_SOURCE_DIR "/tests/windows/atspi_probe.py"),
                            QString::number(app_->pid())} +
                    titles);
        // Parsing without exceptions yields a discarded value on bad output, so the test reports
        // the raw output instead of aborting the process.
        json tree = json::parse(out.toStdString(), nullptr, /*allow_exceptions=*/false);
        EXPECT_FALSE(tree.is_discarded()) << out.toStdString();
        // The tree must not carry a "missing" entry when probe returns.
        EXPECT_FALSE(tree.contains("missing")) << out.toStdString();
        // For a person reading along: every tree read, on standard error.
        if (qEnvironmentVariableIsSet("ORVELLE_DUMP")) std::cerr << tree.dump(1) << std::endl;
        return tree;
    }

    // The first window with that title that is also showing; the pointer points into `tree` and is
    // only valid while that tree lives.
    static const json* window_named(const json& tree, const QString& title) {
        for (const json& window : tree.at("windows")) {
            if (as_text(window.at("name")) == title && has_state(window, "showing")) return &window;
        }
        return nullptr;
    }

    // The first control matching both role and accessible name, or null.
    static const json* control(const json& window, const char* role, const QString& name) {
        for (const json& each : window.at("controls")) {
            if (each.at("role") == role && as_text(each.at("name")) == name) return &each;
        }
        return nullptr;
    }

    // Every focusable object a screen reader would land on has a name.
    static void expect_named_controls(const json& window) {
        const std::string title = window.at("name");
        for (const json& each : window.at("controls")) {
            // Only controls that are both focusable and showing are checked, since those are the
            // ones keyboard navigation can reach.
            if (has_state(each, "focusable") && has_state(each, "showing")) {
                EXPECT_FALSE(as_text(each.at("name")).trimmed().isEmpty())
                    << title << ": a " << each.at("role") << " without a name: " << each.dump();
            }
        }
    }

    // The window is focused and synced first so the keys, 80 ms apart, land in it rather than in
    // whatever held the focus.
    static void keys(const QString& window, const QStringList& names) {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool(
            QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80")} +
            names);
    }

    SessionBus bus_;
    TrayPanel tray_;
    TempResourceFolder folder_;
    FakeService service_;
    std::optional<OrvelleProcess> app_;
};

// The prompt window with both editing dialogs open: roles, names, the group
// of options with the keyboard on the chosen one, the preview described.
TEST_F(Accessibility, ThePromptWindowAndItsDialogs) {
    start_app();
    put_png_on_clipboard(kScreenshot);
    const QString prompt = wait_for_window_titled(kPromptTitle);
    ASSERT_FALSE(prompt.isEmpty()) << app_->transcript().toStdString();

    // probe waits for the prompt window before reading, so this tree is the window as first
    // opened.
    const json first = probe({kPromptTitle});
    const json* window = window_named(first, kPromptTitle);
    ASSERT_NE(window, nullptr) << first.dump(1);
    EXPECT_EQ(window->at("role"), "dialog");
    expect_named_controls(*window);
    // Options are counted in the order the probe lists them; only the first must be both checked
    // and holding the keyboard.
    int options = 0;
    for (const json& each : window->at("controls")) {
        if (each.at("role") == "check box") ADD_FAILURE() << "an option as a check box: " << each;
        if (each.at("role") != "radio button") continue;
        ++options;
        const bool first_option = options == 1;
        EXPECT_EQ(has_state(each, "checked"), first_option) << each;
        EXPECT_EQ(has_state(each, "focused"), first_option) << each;
    }
    EXPECT_EQ(options, 4);
    const json* preview = control(*window, "image", QStringLiteral("图片预览"));
    ASSERT_NE(preview, nullptr) << window->dump(1);
    // The preview's description must state the copied image's size, 1920 × 1080 for this
    // screenshot.
    EXPECT_EQ(as_text(preview->at("description")), QStringLiteral("复制的图片，1920 × 1080 像素"));

    // 新增提示词 and 删除提示词, by keyboard; both stay open together.
    keys(prompt, {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                  QStringLiteral("Return")});
    // Three Tabs from the first option and Return open the add dialog; the test waits for it
    // before going on.
    ASSERT_FALSE(wait_for_window_titled(kAddTitle).isEmpty());
    // Focus goes back to the prompt window, and one Tab with Return opens the delete confirmation
    // while the add dialog is still open.
    keys(prompt, {QStringLiteral("Tab"), QStringLiteral("Return")});
    ASSERT_FALSE(wait_for_window_titled(kDeleteTitle).isEmpty());

    // Read once all three windows show, so both dialogs are checked while open at the same time.
    const json dialogs = probe({kPromptTitle, kAddTitle, kDeleteTitle});
    for (const QString& title : {kAddTitle, kDeleteTitle}) {
        const json* dialog = window_named(dialogs, title);
        ASSERT_NE(dialog, nullptr) << dialogs.dump(1);
        EXPECT_EQ(dialog->at("role"), "dialog") << title.toStdString();
        expect_named_controls(*dialog);
    }
    // The field is named by its label.
    const json* field = control(*window_named(dialogs, kAddTitle), "text",
                                QStringLiteral("请输入你期望的处理动作"));
    ASSERT_NE(field, nullptr) << window_named(dialogs, kAddTitle)->dump(1);
    EXPECT_TRUE(has_state(*field, "editable"));
    // The confirmation starts on 否.
    const json* no =
        control(*window_named(dialogs, kDeleteTitle), "push button", QStringLiteral("否"));
    ASSERT_NE(no, nullptr);
    EXPECT_TRUE(has_state(*no, "focused"));
}

// The waiting window, then the result window: roles, names, the entry empty
// while its hint shows, the transcript read-only and clean, the copy seen.
TEST_F(Accessibility, TheWaitingAndResultWindows) {
    // The first answer is held for four seconds so the waiting window stays up long enough to be
    // probed; the second answers the follow-up.
    service_.push(Reply::answer("A terminal and a clock.").after_ms(4000));
    service_.push(Reply::answer("Ten past ten."));
    start_app();
    put_png_on_clipboard(kScreenshot);
    const QString prompt = wait_for_window_titled(kPromptTitle);
    ASSERT_FALSE(prompt.isEmpty()) << app_->transcript().toStdString();
    keys(prompt, {QStringLiteral("Return")});

    const json waiting_tree = probe({kWaitingTitle});
    const json* waiting = window_named(waiting_tree, kWaitingTitle);
    ASSERT_NE(waiting, nullptr) << waiting_tree.dump(1);
    // The waiting window is expected to be a frame, not a dialog.
    EXPECT_EQ(waiting->at("role"), "frame");
    const json* bar = control(*waiting, "progress bar", QStringLiteral("分析进度"));
    EXPECT_NE(bar, nullptr) << waiting->dump(1);

    const QString result = wait_for_window_titled(kResultTitle);
    ASSERT_FALSE(result.isEmpty()) << app_->transcript().toStdString();
    // Waiting for the result line first means the answer is already in the window when it is read.
    ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Displaying Result: A terminal and a clock.")));
    const json opened = probe({kResultTitle});
    const json* window = window_named(opened, kResultTitle);
    ASSERT_NE(window, nullptr) << opened.dump(1);
    EXPECT_EQ(window->at("role"), "frame");
    // The result window opens without taking the keyboard from whatever had it.
    EXPECT_FALSE(has_state(*window, "active")) << "the result window took the focus";
    expect_named_controls(*window);
    const json* entry = control(*window, "text", QStringLiteral("追问"));
    ASSERT_NE(entry, nullptr) << window->dump(1);
    // The entry's text must be empty and the hint must appear only as its description.
    EXPECT_EQ(as_text(entry->at("text")), QString()) << "the hint read as typed text";
    EXPECT_EQ(as_text(entry->at("description")), kHint);

    // A follow-up puts a question into the transcript; then copy by keyboard.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), result});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
             QStringLiteral("What time is it?")});
    // Return in the entry sends the follow-up.
    keys(result, {QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(2, 15s));
    // The transcript is read again until the second answer shows in it.
    ASSERT_TRUE(wait_until([&] {
        const json tree = probe({kResultTitle});
        const json* view =
            control(*window_named(tree, kResultTitle), "text", QStringLiteral("分析结果"));
        return view != nullptr &&
               as_text(view->at("text")).contains(QStringLiteral("Ten past ten."));
    }));
    // Two Tabs from the entry and Return, the route the final check relies on to see the copy
    // happen.
    keys(result, {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Return")});

    const json after = probe({kResultTitle});
    window = window_named(after, kResultTitle);
    ASSERT_NE(window, nullptr);
    const json* view = control(*window, "text", QStringLiteral("分析结果"));
    ASSERT_NE(view, nullptr) << window->dump(1);
    EXPECT_TRUE(has_state(*view, "focusable"));
    // Either state marks the transcript as not editable by the reader.
    EXPECT_TRUE(has_state(*view, "read_only") || !has_state(*view, "editable")) << *view;
    const QString text = as_text(view->at("text"));
    EXPECT_TRUE(text.contains(QStringLiteral("User: What time is it?"))) << text.toStdString();
    // U+FDD0 and U+FDD1 are Unicode noncharacters; the test calls them frame marks and requires
    // that none reach the text a screen reader gets.
    EXPECT_FALSE(text.contains(QChar(0xfdd0)) || text.contains(QChar(0xfdd1)))
        << "frame marks in the text: " << view->dump();
    // The copy is confirmed by an "已复制" label appearing in the window, polled because it may
    // appear after the key press is handled.
    EXPECT_TRUE(wait_until([&] {
        const json tree = probe({kResultTitle});
        return control(*window_named(tree, kResultTitle), "label", QStringLiteral("已复制")) !=
               nullptr;
    })) << "no sign that it copied";
}

// With the icon in a tray: a whole answer is announced there, naming the
// window, while the result window stays in the background; the About window
// is a dialog whose icon is described, and Escape closes it.
TEST_F(Accessibility, TheTrayAnnouncesTheAnswerAndAboutClosesWithEscape) {
    // A tray panel must be running first, or the icon has nowhere to dock.
    ASSERT_TRUE(tray_.start()) << "trayer did not show its panel";
    start_app();
    // Exactly one window of class "orvelle" is taken as the docked icon.
    ASSERT_TRUE(wait_until([] {
        return find_windows_of_class(QStringLiteral("orvelle")).size() == 1;
    })) << "the icon did not dock";
    const QString icon_window = find_windows_of_class(QStringLiteral("orvelle")).first();

    put_png_on_clipboard(kScreenshot);
    const QString prompt = wait_for_window_titled(kPromptTitle);
    ASSERT_FALSE(prompt.isEmpty()) << app_->transcript().toStdString();
    keys(prompt, {QStringLiteral("Return")});
    ASSERT_FALSE(wait_for_window_titled(kResultTitle).isEmpty())
        << app_->transcript().toStdString();
    const QString announcement = QStringLiteral("回答已完成，请切换到“AI图片识别结果”窗口查看");
    // Every control of every window in the tree is searched, since the announcement is not looked
    // for in one particular window.
    EXPECT_TRUE(wait_until([&] {
        const json tree = probe({kResultTitle});
        for (const json& window : tree.at("windows")) {
            for (const json& each : window.at("controls")) {
                if (as_text(each.at("name")) == announcement && has_state(each, "showing"))
                    return true;
            }
        }
        return false;
    })) << "no message in the tray";
    // After the announcement the result window is still not active.
    EXPECT_FALSE(has_state(*window_named(probe({kResultTitle}), kResultTitle), "active"));

    // 关于 from the icon's menu: the third item.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon_window,
             QStringLiteral("4"), QStringLiteral("4"), QStringLiteral("click"),
             QStringLiteral("3")});
    // A right click at (4, 4) in the icon opens its menu; the test takes three or more windows of
    // the class as the menu being open.
    ASSERT_TRUE(wait_until([] {
        return find_windows_of_class(QStringLiteral("orvelle")).size() >= 3;
    })) << "the menu did not open";
    // Two Downs and Return pick the menu's third item.
    xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80"),
             QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
    const QString about = wait_for_window_titled(QStringLiteral("关于"));
    ASSERT_FALSE(about.isEmpty());
    const json tree = probe({QStringLiteral("关于")});
    const json* window = window_named(tree, QStringLiteral("关于"));
    ASSERT_NE(window, nullptr) << tree.dump(1);
    EXPECT_EQ(window->at("role"), "dialog");
    // The About icon must be an image named "Orvelle 图标" with a non-empty description.
    const json* picture = control(*window, "image", QStringLiteral("Orvelle 图标"));
    ASSERT_NE(picture, nullptr) << window->dump(1);
    EXPECT_FALSE(as_text(picture->at("description")).isEmpty());

    keys(about, {QStringLiteral("Escape")});
    // Escape closes the dialog; the test polls until no window with that title is left.
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("关于")).isEmpty(); }));
}

}  // namespace
}  // namespace orvelle
