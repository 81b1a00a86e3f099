#pragma once

#include <QKeyCombination>
#include <functional>
#include <memory>

namespace orvelle {

enum class Key { Hotkey, Other };

inline constexpr QKeyCombination kDefaultHotkey{Qt::Key_F2};

// Passive: a press also reaches the focused application. Delivers on its own
// thread.
class KeyListener {
public:
    using Callback = std::function<void(Key)>;

    virtual ~KeyListener() = default;

    // False, after one line, when global keys cannot be heard here; the
    // program goes on without them.
    virtual bool start(Callback on_key) = 0;

    // Without modifiers it matches whatever is held with it; with modifiers
    // exactly those, so Ctrl+Shift+A is not Ctrl+A. Call from the thread that
    // starts and stops the listener.
    virtual void set_hotkey(QKeyCombination hotkey) = 0;

    // Joins the listener's thread. Safe when not started, and more than once.
    virtual void stop() = 0;
};

std::unique_ptr<KeyListener> make_key_listener();

}  // namespace orvelle
