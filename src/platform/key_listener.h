#pragma once

#include <functional>
#include <memory>

namespace orvelle {

// The keys the program tells apart; modifiers are not reported.
enum class Key { F2, Other };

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

    // Stops delivering and joins the listener's thread. Quick; safe to call
    // when not started, and more than once.
    virtual void stop() = 0;
};

std::unique_ptr<KeyListener> make_key_listener();

}  // namespace orvelle
