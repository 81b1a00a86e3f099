#pragma once

#include <QKeyCombination>
#include <functional>
#include <memory>

namespace orvelle {

// The keys the program tells apart: the user's hotkey (F2 unless chosen
// otherwise), with its modifiers, and every other press.
enum class Key { Hotkey, Other };

// The hotkey when the user has chosen none.
inline constexpr QKeyCombination kDefaultHotkey{Qt::Key_F2};

// A passive global key listener: it sees every key press on the desktop
// without taking it from the focused application, and delivers each press on
// its own thread. One implementation per platform, chosen at build time.
class KeyListener {
public:
    using Callback = std::function<void(Key)>;

    virtual ~KeyListener() = default;

    // Starts delivering presses to `on_key` on the listener's thread. Returns
    // false, after one diagnostic line, when global keys cannot be listened to
    // here; the program goes on without them.
    virtual bool start(Callback on_key) = 0;

    // The key reported as Key::Hotkey from the next press on; F2 until set.
    // A hotkey without modifiers matches whatever modifiers are held with it;
    // one with modifiers matches exactly those (Shift, Ctrl, Alt, Meta), so
    // Ctrl+Shift+A is not Ctrl+A. Call it from the thread that starts and
    // stops the listener, before or after start().
    virtual void set_hotkey(QKeyCombination hotkey) = 0;

    // Stops delivering and joins the listener's thread. Quick; safe to call
    // when not started, and more than once.
    virtual void stop() = 0;
};

std::unique_ptr<KeyListener> make_key_listener();

}  // namespace orvelle
