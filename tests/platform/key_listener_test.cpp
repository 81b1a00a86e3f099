// The global key listener in this process, on a private X display, with real
// key presses through the server's XTEST extension: what it reports for which
// keys, that it leaves the keys to the focused window, its start/stop life
// cycle, and how it says that it cannot run.
#include "platform/key_listener.h"
#include "storage/resource_files.h"
#include "support/captured_output.h"

#include "support/orvelle_process.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvelle {
namespace {

using namespace test;

// The keys a listener delivered, in order, from its thread.
class KeyLog final {
public:
    KeyListener::Callback callback() {
        return [this](Key key) {
            std::lock_guard lock(mutex_);
            keys_.push_back(key);
        };
    }
    std::vector<Key> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    bool wait_for(std::size_t count) const {
        return wait_until([&] { return keys().size() >= count; }, 10s);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Key> keys_;
};

// Presses keys the way xdotool does, through XTEST, but from this process:
// running a tool through QProcess for each press made ThreadSanitizer see a
// synchronisation of every thread, which hid races between the listener's
// thread and this one.
class KeyPresser final {
public:
    KeyPresser() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open the X display to press keys");
        }
    }
    ~KeyPresser() { XCloseDisplay(display_); }
    KeyPresser(const KeyPresser&) = delete;
    KeyPresser& operator=(const KeyPresser&) = delete;

    // "shift+F2": presses the keys in order, then releases them in reverse,
    // and returns once the server has them.
    void press(const QString& combination) {
        std::vector<KeyCode> codes;
        for (const QString& name : combination.split(u'+')) {
            codes.push_back(keycode(name));
        }
        for (const KeyCode code : codes) {
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
        }
        std::reverse(codes.begin(), codes.end());
        for (const KeyCode code : codes) {
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
    }

    // Holds one key down for `duration`: the server repeats it meanwhile.
    void hold(const QString& name, std::chrono::milliseconds duration) {
        const KeyCode code = keycode(name);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(duration);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

private:
    KeyCode keycode(const QString& name) const {
        const QString symbol = name == u"shift"  ? QStringLiteral("Shift_L")
                               : name == u"ctrl" ? QStringLiteral("Control_L")
                               : name == u"alt"  ? QStringLiteral("Alt_L")
                                                 : name;
        const KeySym sym = XStringToKeysym(symbol.toLatin1().constData());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (code == 0) {
            throw std::runtime_error("no key for " + name.toStdString());
        }
        return code;
    }

    Display* display_;
};

int thread_count() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task"))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}

// The thread count once it has come down to `expected`, or after a second.
// A thread that has been joined may still be listed for a moment: the
// kernel lets its caller go before it has removed the thread.
int thread_count_settled_at(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int count = thread_count();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = thread_count();
    }
    return count;
}

std::string describe(const std::vector<Key>& keys) {
    std::string text;
    for (const Key key : keys) {
        text += key == Key::Hotkey ? "F2 " : "other ";
    }
    return text;
}

struct KeyCase {
    const char* name;
    QStringList keys;  // key combinations ("shift+F2"), pressed in this order
    std::vector<Key> expected;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// Starts a listener (for `hotkey`, when one is given), presses `keys` right
// after start() returns, with no warm-up, and checks what it reported. A
// trailing plain key marks the end: anything missing or extra before it shows
// as a different sequence.
void expect_reported(const std::optional<QKeyCombination>& hotkey, const QStringList& keys,
                     std::vector<Key> expected) {
    KeyLog log;
    auto listener = make_key_listener();
    if (hotkey) {
        listener->set_hotkey(*hotkey);
    }
    ASSERT_TRUE(listener->start(log.callback()));
    KeyPresser keyboard;
    for (const QString& combination : keys) {
        keyboard.press(combination);
    }
    keyboard.press(QStringLiteral("space"));
    expected.push_back(Key::Other);
    ASSERT_TRUE(log.wait_for(expected.size())) << describe(log.keys());
    listener->stop();
    EXPECT_EQ(log.keys(), expected) << describe(log.keys());
}

class KeysReported : public testing::TestWithParam<KeyCase> {};

TEST_P(KeysReported, AsTheF2HotkeyWhateverModifiersAreHeld) {
    expect_reported(std::nullopt, GetParam().keys, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeysReported,
    testing::Values(
        KeyCase{"f2", {"F2"}, {Key::Hotkey}},
        KeyCase{"shift_f2", {"shift+F2"}, {Key::Other, Key::Hotkey}},
        KeyCase{"ctrl_f2", {"ctrl+F2"}, {Key::Other, Key::Hotkey}},
        KeyCase{"alt_f2", {"alt+F2"}, {Key::Other, Key::Hotkey}},
        KeyCase{"shift_ctrl_f2", {"shift+ctrl+F2"}, {Key::Other, Key::Other, Key::Hotkey}},
        KeyCase{"caps_lock_on",
                {"Caps_Lock", "F2", "Caps_Lock"},
                {Key::Other, Key::Hotkey, Key::Other}},
        KeyCase{
            "num_lock_on", {"Num_Lock", "F2", "Num_Lock"}, {Key::Other, Key::Hotkey, Key::Other}},
        KeyCase{"f3", {"F3"}, {Key::Other}}, KeyCase{"f12", {"F12"}, {Key::Other}},
        KeyCase{"letter", {"a"}, {Key::Other}},
        KeyCase{"twice", {"F2", "F2"}, {Key::Hotkey, Key::Hotkey}}),
    [](const auto& info) { return info.param.name; });

struct ChosenHotkeyCase {
    const char* name;
    const char* hotkey;  // Qt's portable text
    QStringList keys;    // xdotool's key combinations, pressed in this order
    std::vector<Key> expected;
};
void PrintTo(const ChosenHotkeyCase& c, std::ostream* out) { *out << c.name; }

class ChosenHotkey : public testing::TestWithParam<ChosenHotkeyCase> {};

// A hotkey with modifiers is that key with exactly those modifiers; F2 is
// then a key like any other. Set before start(), as the program does.
TEST_P(ChosenHotkey, IsReportedOnlyWithItsOwnModifiers) {
    const ChosenHotkeyCase& c = GetParam();
    const auto hotkey = parse_hotkey(QString::fromLatin1(c.hotkey));
    ASSERT_TRUE(hotkey);
    expect_reported(hotkey, c.keys, c.expected);
}

// xdotool presses each modifier as a key of its own before the key itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChosenHotkey,
    testing::Values(
        ChosenHotkeyCase{"ctrl_shift_a",
                         "Ctrl+Shift+A",
                         {"ctrl+shift+a"},
                         {Key::Other, Key::Other, Key::Hotkey}},
        ChosenHotkeyCase{
            "ctrl_a_is_not_ctrl_shift_a", "Ctrl+Shift+A", {"ctrl+a"}, {Key::Other, Key::Other}},
        ChosenHotkeyCase{"plain_a", "Ctrl+Shift+A", {"a"}, {Key::Other}},
        ChosenHotkeyCase{"extra_alt",
                         "Ctrl+Shift+A",
                         {"ctrl+shift+alt+a"},
                         {Key::Other, Key::Other, Key::Other, Key::Other}},
        ChosenHotkeyCase{"f2_no_longer", "Ctrl+Shift+A", {"F2"}, {Key::Other}},
        ChosenHotkeyCase{
            "alt_f9", "Alt+F9", {"alt+F9", "F9"}, {Key::Other, Key::Hotkey, Key::Other}},
        ChosenHotkeyCase{"plain_f8_any_modifier",
                         "F8",
                         {"F8", "shift+F8"},
                         {Key::Hotkey, Key::Other, Key::Hotkey}}),
    [](const auto& info) { return info.param.name; });

// Changed while the listener runs, the hotkey counts from the next press.
TEST(KeyListener, TakesANewHotkeyWhileRunning) {
    KeyLog log;
    auto listener = make_key_listener();
    ASSERT_TRUE(listener->start(log.callback()));
    KeyPresser keyboard;
    keyboard.press(QStringLiteral("F2"));
    ASSERT_TRUE(log.wait_for(1));
    listener->set_hotkey(QKeyCombination(Qt::ControlModifier, Qt::Key_F5));
    keyboard.press(QStringLiteral("F2"));
    keyboard.press(QStringLiteral("ctrl+F5"));
    ASSERT_TRUE(log.wait_for(4)) << describe(log.keys());
    listener->stop();
    EXPECT_EQ(log.keys(), (std::vector<Key>{Key::Hotkey, Key::Other, Key::Other, Key::Hotkey}))
        << describe(log.keys());
}

// Held down past the repeat delay, the server repeats the key about 25 times
// a second (22 presses in 1.5 s here before repeats were filtered).
TEST(KeyListener, AKeyHeldDownCountsAsOnePress) {
    KeyLog log;
    auto listener = make_key_listener();
    ASSERT_TRUE(listener->start(log.callback()));
    KeyPresser keyboard;
    keyboard.hold(QStringLiteral("F2"), 1500ms);
    keyboard.press(QStringLiteral("F2"));  // released in between: a new press
    keyboard.hold(QStringLiteral("a"), 1000ms);
    keyboard.press(QStringLiteral("space"));
    const std::vector<Key> expected{Key::Hotkey, Key::Hotkey, Key::Other, Key::Other};
    ASSERT_TRUE(log.wait_for(expected.size())) << describe(log.keys());
    // Late repeats would arrive after the marker.
    std::this_thread::sleep_for(100ms);
    listener->stop();
    EXPECT_EQ(log.keys(), expected) << describe(log.keys());
}

// Records the F2 presses that reach it as a focused window.
class KeyTarget final : public QWidget {
public:
    int f2_presses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F2) {
            ++f2_presses;
        }
        QWidget::keyPressEvent(event);
    }
};

TEST(KeyListener, LeavesF2ToTheFocusedWindow) {
    if (QGuiApplication::platformName() != u"xcb") {
        GTEST_SKIP() << "needs windows on the X display (Qt runs on "
                     << QGuiApplication::platformName().toStdString() << ")";
    }
    KeyTarget target;
    target.setWindowTitle(QStringLiteral("key target"));
    target.resize(200, 100);
    target.show();
    ASSERT_TRUE(wait_until([&] { return target.isVisible() && target.winId() != 0; }));
    xdotool(
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(target.winId())});
    ASSERT_TRUE(wait_until([&] { return target.isActiveWindow(); }));

    KeyLog log;
    auto listener = make_key_listener();
    ASSERT_TRUE(listener->start(log.callback()));
    KeyPresser().press(QStringLiteral("F2"));
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.keys(), std::vector<Key>{Key::Hotkey});
    EXPECT_TRUE(wait_until([&] { return target.f2_presses == 1; }))
        << "the listener took the key away from the focused window";
}

TEST(KeyListener, StartingAndStoppingRepeatedlyLeavesNoThreadBehind) {
    KeyPresser keyboard;
    // The first thread a process makes can bring runtime threads along
    // (ThreadSanitizer starts its own then): count from after one.
    std::thread([] {}).join();
    const int threads_before = thread_count();
    for (int round = 0; round < 25; ++round) {
        KeyLog log;
        auto listener = make_key_listener();
        ASSERT_TRUE(listener->start(log.callback())) << "round " << round;
        ASSERT_EQ(thread_count(), threads_before + 1) << "round " << round;
        if (round % 5 == 0) {
            // Now and then a press between start and stop, as in real use.
            keyboard.press(QStringLiteral("F2"));
            ASSERT_TRUE(log.wait_for(1)) << "round " << round;
        }
        if (round % 2 == 0) {
            listener->stop();
            listener->stop();  // a second stop is harmless
        }
        // Odd rounds: destroying a running listener stops it.
        listener.reset();
        ASSERT_EQ(thread_count(), threads_before) << "round " << round;
    }

    // The same listener object can be started again after a stop.
    KeyLog log;
    auto listener = make_key_listener();
    listener->stop();  // stop before any start is harmless
    ASSERT_TRUE(listener->start(log.callback()));
    listener->stop();
    ASSERT_TRUE(listener->start(log.callback()));
    keyboard.press(QStringLiteral("F2"));
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.keys(), std::vector<Key>{Key::Hotkey});
}

TEST(KeyListener, StopWaitsForAPressBeingHandled) {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    auto listener = make_key_listener();
    ASSERT_TRUE(listener->start([&](Key) {
        ++entered;
        std::this_thread::sleep_for(300ms);  // a slow settings file, say
        ++finished;
    }));
    KeyPresser().press(QStringLiteral("F2"));
    ASSERT_TRUE(wait_until([&] { return entered.load() == 1; }));
    listener->stop();
    // Nothing of the listener may run once stop() has returned.
    EXPECT_EQ(finished.load(), entered.load());
}

TEST(KeyListener, GoesOnDeliveringAfterTheHandlerFailed) {
    KeyLog log;
    auto record = log.callback();
    auto listener = make_key_listener();
    ASSERT_TRUE(listener->start([&](Key key) {
        record(key);
        if (log.keys().size() == 1) {
            throw std::runtime_error("settings file vanished");
        }
    }));
    KeyPresser keyboard;
    keyboard.press(QStringLiteral("F2"));
    ASSERT_TRUE(log.wait_for(1));
    keyboard.press(QStringLiteral("shift+F2"));
    ASSERT_TRUE(log.wait_for(3)) << describe(log.keys());
    EXPECT_EQ(log.keys(), (std::vector<Key>{Key::Hotkey, Key::Other, Key::Hotkey}));
}

// A display of our own without the RECORD extension; DISPLAY names it while
// the fixture lives.
class DisplayWithoutRecord final {
public:
    DisplayWithoutRecord() {
        server_.start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-extension"),
             QStringLiteral("RECORD"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
             QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("320x240x24")});
        if (!server_.waitForStarted(10000) ||
            !wait_until([&] { return server_.canReadLine(); }, 30s)) {
            throw std::runtime_error("Xvfb without RECORD did not start");
        }
        name_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
    }
    ~DisplayWithoutRecord() {
        server_.terminate();
        server_.waitForFinished(5000);
    }
    QByteArray name() const { return name_.toLatin1(); }

private:
    QProcess server_;
    QString name_;
};

struct UnavailableCase {
    const char* name;
    // The DISPLAY to try; nullptr: none at all; "record": a server without RECORD.
    const char* display;
    const char* reason;
};
void PrintTo(const UnavailableCase& c, std::ostream* out) { *out << c.name; }

class ListenerUnavailable : public testing::TestWithParam<UnavailableCase> {
protected:
    void SetUp() override { saved_display_ = qgetenv("DISPLAY"); }
    void TearDown() override { qputenv("DISPLAY", saved_display_); }
    QByteArray saved_display_;
};

TEST_P(ListenerUnavailable, SaysSoOnceAndLeavesNothingRunning) {
    const UnavailableCase& c = GetParam();
    std::unique_ptr<DisplayWithoutRecord> server;
    if (c.display == nullptr) {
        qunsetenv("DISPLAY");
    } else if (std::string_view(c.display) == "record") {
        server = std::make_unique<DisplayWithoutRecord>();
        qputenv("DISPLAY", server->name());
    } else {
        qputenv("DISPLAY", c.display);
    }
    const int threads_before = thread_count();
    KeyLog log;
    auto listener = make_key_listener();
    bool started = true;
    const std::string output = test::captured_stdout([&] {
        started = listener->start(log.callback());
        listener->stop();
    });

    EXPECT_FALSE(started);
    EXPECT_EQ(output,
              std::string("F2 hotkey unavailable: ") + c.reason + "; \"auto\" mode still works\n");
    // The output capture's own reader thread has been joined by now.
    EXPECT_EQ(thread_count_settled_at(threads_before), threads_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerUnavailable,
    testing::Values(
        UnavailableCase{"no_display", nullptr,
                        "there is no X display (under Wayland, programs may not listen to global "
                        "keys)"},
        UnavailableCase{"unreachable_display", ":4093", "cannot open X display \":4093\""},
        UnavailableCase{"no_record_extension", "record", "the X server has no RECORD extension"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle
