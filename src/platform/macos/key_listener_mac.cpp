// A listen-only Quartz event tap cannot hold a press back, so F2 still reaches
// the focused application. It needs the Input Monitoring permission.
#include "platform/key_listener.h"

#include "base/diagnostics.h"
#include "platform/key_listener_shared.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>

namespace orvelle {
namespace {

constexpr const char* kAskForInputMonitoring =
    "allow Orvelle in System Settings > Privacy & Security > Input Monitoring, then restart "
    "Orvelle";

// The virtual key codes of HIToolbox/Events.h (kVK_*): positions on the
// keyboard, named after the ANSI layout; -1 for a key not mapped.
std::int64_t virtual_key_code(int qt_key) {
    struct Pair {
        int qt;
        std::int64_t code;
    };
    static constexpr Pair kKeys[] = {
        {Qt::Key_A, 0},        {Qt::Key_S, 1},          {Qt::Key_D, 2},
        {Qt::Key_F, 3},        {Qt::Key_H, 4},          {Qt::Key_G, 5},
        {Qt::Key_Z, 6},        {Qt::Key_X, 7},          {Qt::Key_C, 8},
        {Qt::Key_V, 9},        {Qt::Key_B, 11},         {Qt::Key_Q, 12},
        {Qt::Key_W, 13},       {Qt::Key_E, 14},         {Qt::Key_R, 15},
        {Qt::Key_Y, 16},       {Qt::Key_T, 17},         {Qt::Key_1, 18},
        {Qt::Key_2, 19},       {Qt::Key_3, 20},         {Qt::Key_4, 21},
        {Qt::Key_6, 22},       {Qt::Key_5, 23},         {Qt::Key_Equal, 24},
        {Qt::Key_9, 25},       {Qt::Key_7, 26},         {Qt::Key_Minus, 27},
        {Qt::Key_8, 28},       {Qt::Key_0, 29},         {Qt::Key_BracketRight, 30},
        {Qt::Key_O, 31},       {Qt::Key_U, 32},         {Qt::Key_BracketLeft, 33},
        {Qt::Key_I, 34},       {Qt::Key_P, 35},         {Qt::Key_Return, 36},
        {Qt::Key_L, 37},       {Qt::Key_J, 38},         {Qt::Key_Apostrophe, 39},
        {Qt::Key_K, 40},       {Qt::Key_Semicolon, 41}, {Qt::Key_Backslash, 42},
        {Qt::Key_Comma, 43},   {Qt::Key_Slash, 44},     {Qt::Key_N, 45},
        {Qt::Key_M, 46},       {Qt::Key_Period, 47},    {Qt::Key_Tab, 48},
        {Qt::Key_Space, 49},   {Qt::Key_QuoteLeft, 50}, {Qt::Key_Backspace, 51},
        {Qt::Key_Escape, 53},  {Qt::Key_F17, 64},       {Qt::Key_F18, 79},
        {Qt::Key_F19, 80},     {Qt::Key_F20, 90},       {Qt::Key_F5, 96},
        {Qt::Key_F6, 97},      {Qt::Key_F7, 98},        {Qt::Key_F3, 99},
        {Qt::Key_F8, 100},     {Qt::Key_F9, 101},       {Qt::Key_F11, 103},
        {Qt::Key_F13, 105},    {Qt::Key_F16, 106},      {Qt::Key_F14, 107},
        {Qt::Key_F10, 109},    {Qt::Key_F12, 111},      {Qt::Key_F15, 113},
        {Qt::Key_Help, 114},   {Qt::Key_Home, 115},     {Qt::Key_PageUp, 116},
        {Qt::Key_Delete, 117}, {Qt::Key_F4, 118},       {Qt::Key_End, 119},
        {Qt::Key_F2, 120},     {Qt::Key_PageDown, 121}, {Qt::Key_F1, 122},
        {Qt::Key_Left, 123},   {Qt::Key_Right, 124},    {Qt::Key_Down, 125},
        {Qt::Key_Up, 126},
    };
    for (const Pair& pair : kKeys) {
        if (pair.qt == qt_key) return pair.code;
    }
    return -1;
}

// The modifiers of an event as Qt names them: on a Mac, Qt's Ctrl is the
// Command key and its Meta the Control key, so "Ctrl+Shift+A" is what a Mac
// user knows as Command-Shift-A.
Qt::KeyboardModifiers modifiers_of(CGEventFlags flags) {
    Qt::KeyboardModifiers held;
    if ((flags & kCGEventFlagMaskShift) != 0) held |= Qt::ShiftModifier;
    if ((flags & kCGEventFlagMaskCommand) != 0) held |= Qt::ControlModifier;
    if ((flags & kCGEventFlagMaskAlternate) != 0) held |= Qt::AltModifier;
    if ((flags & kCGEventFlagMaskControl) != 0) held |= Qt::MetaModifier;
    return held;
}

// The thread holds its own reference.
struct Session {
    KeyListener::Callback on_key;
    CFMachPortRef tap = nullptr;
    CFRunLoopSourceRef tap_source = nullptr;
    // A signalled source stays pending until its run loop serves it, so a stop
    // is never lost, unlike a CFRunLoopStop made before the loop runs.
    CFRunLoopSourceRef stop_source = nullptr;
    CFRunLoopRef run_loop = nullptr;
    std::atomic<bool> stopping{false};
    // Set by the controlling thread, read by the tap's.
    std::mutex hotkey_mutex;
    std::int64_t hotkey_code = 120;  // kVK_F2
    Qt::KeyboardModifiers hotkey_modifiers;

    void set_hotkey(QKeyCombination hotkey) {
        const std::lock_guard<std::mutex> lock(hotkey_mutex);
        hotkey_code = virtual_key_code(hotkey.key());
        hotkey_modifiers = hotkey.keyboardModifiers();
    }

    bool is_hotkey(std::int64_t code, CGEventFlags flags) {
        const std::lock_guard<std::mutex> lock(hotkey_mutex);
        return code == hotkey_code && hotkey_modifiers_match(hotkey_modifiers, modifiers_of(flags));
    }

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ~Session() {
        if (tap != nullptr) {
            CFMachPortInvalidate(tap);
            CFRelease(tap);
        }
        if (tap_source != nullptr) {
            CFRelease(tap_source);
        }
        if (stop_source != nullptr) {
            CFRelease(stop_source);
        }
        if (run_loop != nullptr) {
            CFRelease(run_loop);
        }
    }
};

CGEventRef on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* user_info) {
    auto* session = static_cast<Session*>(user_info);
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        // The system switches a tap off when it thinks the tap is stuck;
        // switch it back on, or F2 would silently stop working.
        CGEventTapEnable(session->tap, true);
        return event;
    }
    // A key held down repeats as further key-downs marked as repeats; only
    // the first one counts.
    if (type == kCGEventKeyDown &&
        CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) == 0) {
        const std::int64_t code = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
        deliver_key_press(session->on_key, session->is_hotkey(code, CGEventGetFlags(event))
                                               ? Key::Hotkey
                                               : Key::Other);
    }
    return event;
}

void stop_current_run_loop(void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }

void run_session(const std::shared_ptr<Session>& session, std::promise<void>& ready) {
    session->run_loop =
        static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(CFRunLoopGetCurrent())));
    CFRunLoopAddSource(session->run_loop, session->tap_source, kCFRunLoopCommonModes);
    CFRunLoopAddSource(session->run_loop, session->stop_source, kCFRunLoopCommonModes);
    CGEventTapEnable(session->tap, true);
    ready.set_value();
    while (!session->stopping.load()) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
    }
    CGEventTapEnable(session->tap, false);
    CFRunLoopRemoveSource(session->run_loop, session->tap_source, kCFRunLoopCommonModes);
    CFRunLoopRemoveSource(session->run_loop, session->stop_source, kCFRunLoopCommonModes);
}

class MacKeyListener final : public KeyListener {
public:
    MacKeyListener() = default;
    MacKeyListener(const MacKeyListener&) = delete;
    MacKeyListener& operator=(const MacKeyListener&) = delete;
    ~MacKeyListener() override { stop(); }

    bool start(Callback on_key) override {
        if (session_) {
            return true;
        }
        // Without the Input Monitoring permission a listen-only tap may still
        // be created, and then receives nothing: asked first, so that a dead
        // F2 always comes with its line.
        if (!CGPreflightListenEventAccess()) {
            // Lists the program under Input Monitoring and may ask the user
            // once; the permission only counts from the next start.
            CGRequestListenEventAccess();
            report_key_listener_unavailable(kAskForInputMonitoring);
            return false;
        }
        auto session = std::make_shared<Session>();
        session->on_key = std::move(on_key);
        session->set_hotkey(hotkey_);
        session->tap =
            CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                             CGEventMaskBit(kCGEventKeyDown), on_event, session.get());
        if (session->tap == nullptr) {
            report_key_listener_unavailable(kAskForInputMonitoring);
            return false;
        }
        session->tap_source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, session->tap, 0);
        CFRunLoopSourceContext stop_context{};
        stop_context.perform = stop_current_run_loop;
        session->stop_source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &stop_context);
        if (session->tap_source == nullptr || session->stop_source == nullptr) {
            report_key_listener_unavailable("cannot attach the event tap to a run loop");
            return false;
        }

        std::promise<void> ready;
        std::future<void> running = ready.get_future();
        thread_ = std::thread(
            [session, ready = std::move(ready)]() mutable { run_session(session, ready); });
        // stop() needs the thread's run loop; it is known once the thread runs.
        running.wait();
        session_ = std::move(session);
        // The top row of an Apple keyboard sends brightness, not F2, unless
        // fn is held or the keyboard is set to send function keys.
        log_line(
            "F2 hotkey: on an Apple keyboard press fn+F2, or set the top row to act as "
            "standard function keys in System Settings > Keyboard");
        return true;
    }

    void set_hotkey(QKeyCombination hotkey) override {
        hotkey_ = hotkey;
        if (session_) {
            session_->set_hotkey(hotkey);
        }
    }

    void stop() override {
        if (!session_) {
            return;
        }
        session_->stopping.store(true);
        CFRunLoopSourceSignal(session_->stop_source);
        CFRunLoopWakeUp(session_->run_loop);
        thread_.join();
        session_.reset();
    }

private:
    QKeyCombination hotkey_ = kDefaultHotkey;
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener() { return std::make_unique<MacKeyListener>(); }

}  // namespace orvelle
