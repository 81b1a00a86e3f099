// RECORD sends us a copy of every key press without anyone grabbing the key,
// so F2 still reaches the focused application.
#include "platform/key_listener.h"

#include "base/diagnostics.h"
#include "platform/display_loss.h"
#include "platform/key_listener_shared.h"
#include "platform/x11/x11_keys.h"

#include <QKeySequence>

#include <bitset>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// X11 headers last: they define Bool, Status and friends as macros and
// typedefs that break Qt headers included after them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

namespace orvelle {
namespace {

using namespace std::chrono_literals;

// The server answers within one round trip; this only guards against a hang.
constexpr auto kEnableTimeout = 5s;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::bitset<256> find_keycodes(Display* display, unsigned long keysym);

// The listener thread holds its own reference, so a thread that had to be
// left behind never outlives its data.
struct Session {
    // `data` is owned by the blocking XRecordEnableContext, so requests go over
    // `control`. Each connection is used by one thread only.
    DisplayPtr control;
    DisplayPtr data;
    XRecordContext context = 0;
    // Looked up without modifier state, so NumLock or CapsLock held with the
    // key still give it. Written by the controlling thread, read by the
    // listener's.
    std::mutex hotkey_mutex;
    std::bitset<256> hotkey_keycodes;
    Qt::KeyboardModifiers hotkey_modifiers;
    // Listener thread only.
    std::bitset<256> keys_down;
    KeyListener::Callback on_key;
    std::promise<bool> enabled;
    bool enabled_reported = false;

    ~Session() {
        if (context != 0 && control) {
            XRecordFreeContext(control.get(), context);
            XSync(control.get(), False);
        }
    }

    bool is_hotkey(unsigned keycode, unsigned state) {
        Qt::KeyboardModifiers held;
        if (state & ShiftMask) held |= Qt::ShiftModifier;
        if (state & ControlMask) held |= Qt::ControlModifier;
        if (state & Mod1Mask) held |= Qt::AltModifier;
        if (state & Mod4Mask) held |= Qt::MetaModifier;
        const std::lock_guard lock(hotkey_mutex);
        return hotkey_keycodes.test(keycode) && hotkey_modifiers_match(hotkey_modifiers, held);
    }

    bool set_hotkey(QKeyCombination hotkey) {
        std::bitset<256> codes = find_keycodes(control.get(), keysym_of_qt_key(hotkey.key()));
        const std::lock_guard lock(hotkey_mutex);
        hotkey_keycodes = codes;
        hotkey_modifiers = hotkey.keyboardModifiers();
        return codes.any();
    }

    void report_enabled(bool ok) {
        if (!enabled_reported) {
            enabled_reported = true;
            enabled.set_value(ok);
        }
    }
};

// Xlib's default is exit() on whichever thread noticed, while the UI thread
// may be exiting too: two exits at once crash in the libraries' teardown. The
// handler is process-wide, so it covers the toolkit's connection too.
int on_connection_lost(Display*) { end_on_display_loss(); }

void on_recorded(XPointer closure, XRecordInterceptData* recorded) {
    auto* session = reinterpret_cast<Session*>(closure);
    switch (recorded->category) {
        case XRecordStartOfData:
            session->report_enabled(true);
            break;
        case XRecordFromServer:
            // The data is the wire event: its type, then the keycode.
            if (recorded->data != nullptr && recorded->data_len * 4 >= sizeof(xEvent)) {
                const int type = recorded->data[0] & 0x7f;
                const unsigned keycode = recorded->data[1];
                if (type == KeyRelease) {
                    session->keys_down.reset(keycode);
                } else if (type == KeyPress && !session->keys_down.test(keycode)) {
                    // A key held down repeats as further presses with no
                    // release between them; only the first one counts.
                    session->keys_down.set(keycode);
                    const auto* event = reinterpret_cast<const xEvent*>(recorded->data);
                    deliver_key_press(session->on_key,
                                      session->is_hotkey(keycode, event->u.keyButtonPointer.state)
                                          ? Key::Hotkey
                                          : Key::Other);
                }
            }
            break;
        default:
            break;
    }
    XRecordFreeData(recorded);
}

void run_session(const std::shared_ptr<Session>& session) {
    // Blocks until the context is disabled from the control connection.
    const Status ok = XRecordEnableContext(session->data.get(), session->context, on_recorded,
                                           reinterpret_cast<XPointer>(session.get()));
    session->report_enabled(ok != 0);
}

std::bitset<256> find_keycodes(Display* display, unsigned long keysym) {
    std::bitset<256> codes;
    if (keysym == 0) {
        return codes;
    }
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    for (int code = first; code <= last && code < 256; ++code) {
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) == keysym) {
            codes.set(static_cast<std::size_t>(code));
        }
    }
    return codes;
}

std::shared_ptr<Session> prepare_session(QKeyCombination hotkey) {
    auto session = std::make_shared<Session>();
    XSetIOErrorHandler(on_connection_lost);
    session->control.reset(XOpenDisplay(nullptr));
    if (!session->control) {
        const std::string name = XDisplayName(nullptr);
        report_key_listener_unavailable(
            name.empty() ? "there is no X display (under Wayland, programs may not listen to "
                           "global keys)"
                         : "cannot open X display \"" + name + "\"");
        return nullptr;
    }
    int major = 0;
    int minor = 0;
    if (XRecordQueryVersion(session->control.get(), &major, &minor) == 0) {
        report_key_listener_unavailable("the X server has no RECORD extension");
        return nullptr;
    }
    if (!session->set_hotkey(hotkey)) {
        report_key_listener_unavailable(
            "no key of the keyboard map gives " +
            QKeySequence(hotkey).toString(QKeySequence::PortableText).toStdString());
        return nullptr;
    }
    session->data.reset(XOpenDisplay(DisplayString(session->control.get())));
    if (!session->data) {
        report_key_listener_unavailable("cannot open a second connection to the X display");
        return nullptr;
    }

    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) {
        report_key_listener_unavailable("out of memory");
        return nullptr;
    }
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    session->context = XRecordCreateContext(session->control.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (session->context == 0) {
        report_key_listener_unavailable("the X server refused a recording context");
        return nullptr;
    }
    // The context must exist on the server before the data connection enables it.
    XSync(session->control.get(), False);
    return session;
}

class X11KeyListener final : public KeyListener {
public:
    X11KeyListener() = default;
    X11KeyListener(const X11KeyListener&) = delete;
    X11KeyListener& operator=(const X11KeyListener&) = delete;
    ~X11KeyListener() override { stop(); }

    bool start(Callback on_key) override {
        if (session_) {
            return true;
        }
        std::shared_ptr<Session> session = prepare_session(hotkey_);
        if (!session) {
            return false;
        }
        session->on_key = std::move(on_key);
        std::future<bool> enabled = session->enabled.get_future();
        thread_ = std::thread([session] { run_session(session); });

        // Waiting for the server's first answer means presses made once
        // start() has returned are seen, and a refused context is noticed here.
        if (enabled.wait_for(kEnableTimeout) != std::future_status::ready) {
            // Disabling a context that is not enabled yet would leave the
            // thread blocked forever; it holds its own session, so leave it.
            thread_.detach();
            report_key_listener_unavailable("the X server did not answer");
            return false;
        }
        if (!enabled.get()) {
            thread_.join();
            report_key_listener_unavailable("the X server refused to record key presses");
            return false;
        }
        session_ = std::move(session);
        return true;
    }

    void set_hotkey(QKeyCombination hotkey) override {
        hotkey_ = hotkey;
        if (session_ && !session_->set_hotkey(hotkey)) {
            log_line("Hotkey " + QKeySequence(hotkey).toString(QKeySequence::PortableText) +
                     ": no key of the keyboard map gives it, so no press opens the window");
        }
    }

    void stop() override {
        if (!session_) {
            return;
        }
        XRecordDisableContext(session_->control.get(), session_->context);
        // Without the flush the request can sit in the output buffer, and the
        // blocked XRecordEnableContext never returns.
        XSync(session_->control.get(), False);
        thread_.join();
        session_.reset();
    }

private:
    QKeyCombination hotkey_ = kDefaultHotkey;
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener() { return std::make_unique<X11KeyListener>(); }

}  // namespace orvelle
