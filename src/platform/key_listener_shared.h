#pragma once

// What every platform's key listener does alike. Internal to the listener
// implementations.
#include "platform/key_listener.h"

#include <Qt>
#include <string_view>

namespace orvelle {

// Hands one press to the callback on the listener's thread. Whatever the
// callback throws is reported and swallowed: the press arrives through the
// platform's C callback, which an exception must not cross, and the listener
// goes on with the next press.
void deliver_key_press(const KeyListener::Callback& on_key, Key key) noexcept;

// Whether a press made with the modifiers `held` is the hotkey whose own
// modifiers are `wanted` (see KeyListener::set_hotkey). The keypad flag and
// lock keys do not count.
bool hotkey_modifiers_match(Qt::KeyboardModifiers wanted, Qt::KeyboardModifiers held);

// The one line written when global keys cannot be listened to; `reason` says
// why, or what the user can do about it.
void report_key_listener_unavailable(std::string_view reason);

}  // namespace orvelle
