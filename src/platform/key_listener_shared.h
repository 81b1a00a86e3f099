#pragma once

// Internal to the listener implementations.
#include "platform/key_listener.h"

#include <Qt>
#include <string_view>

namespace orvelle {

// Whatever the callback throws is reported and swallowed: the press arrives
// through the platform's C callback, which an exception must not cross.
void deliver_key_press(const KeyListener::Callback& on_key, Key key) noexcept;

// The keypad flag and lock keys do not count.
bool hotkey_modifiers_match(Qt::KeyboardModifiers wanted, Qt::KeyboardModifiers held);

void report_key_listener_unavailable(std::string_view reason);

}  // namespace orvelle
