// The macOS key listener: a listen-only Quartz event tap for key-down events,
// served by a run loop on the listener's own thread. A listen-only tap sees
// each press without being able to hold it back, so F2 still reaches the
// focused application. It needs the Input Monitoring permission.
#include "platform/key_listener.h"

#include "base/diagnostics.h"
#include "platform/key_listener_shared.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>

namespace orvelle {
namespace {

constexpr const char* kAskForInputMonitoring =
    "allow Orvelle in System Settings > Privacy & Security > Input Monitoring, then restart "
    "Orvelle";

// kVK_F2 in HIToolbox/Events.h: the virtual key code of F2 whatever the
// layout and whatever modifiers are held.
constexpr std::int64_t kF2KeyCode = 120;

// Everything one run of the listener uses; the thread holds its own reference.
struct Session {
    KeyListener::Callback on_key;
    CFMachPortRef tap = nullptr;
    CFRunLoopSourceRef tap_source = nullptr;
    // Signalled by stop(). A signalled source stays pending until its run loop
    // serves it, so a stop is never lost, unlike a bare CFRunLoopStop made
    // before the loop has started running.
    CFRunLoopSourceRef stop_source = nullptr;
    CFRunLoopRef run_loop = nullptr;
    std::atomic<bool> stopping{false};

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
        deliver_key_press(session->on_key, code == kF2KeyCode ? Key::F2 : Key::Other);
    }
    // A listen-only tap's result is ignored; the event goes on unchanged.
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
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener() { return std::make_unique<MacKeyListener>(); }

}  // namespace orvelle
