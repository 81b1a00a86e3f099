/*
 * Helpers for the platform key listeners: they deliver a press without letting an exception
 * escape, compare hotkey modifiers, and log why the hotkey goes unheard.
 */
#include "platform/key_listener_shared.h"

#include "base/diagnostics.h"

#include <exception>
#include <string>

namespace orvelle {

void deliver_key_press(const KeyListener::Callback& on_key, Key key) noexcept {
    try {
        on_key(key);
    } catch (const std::exception& error) {
        log_error(std::string("Key press handling failed: ") + error.what());
    } catch (...) {
        log_error("Key press handling failed");
    }
}

bool hotkey_modifiers_match(Qt::KeyboardModifiers wanted, Qt::KeyboardModifiers held) {
    constexpr Qt::KeyboardModifiers kCounted =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    wanted &= kCounted;
    // Wanted Ctrl against held Ctrl+Shift compares Ctrl with Ctrl|Shift and fails, while no wanted
    // modifiers match any held set.
    return wanted == Qt::NoModifier || wanted == (held & kCounted);
}

void report_key_listener_unavailable(std::string_view reason) {
    std::string line("F2 hotkey unavailable: ");
    line.append(reason);
    line.append("; \"auto\" mode still works");
    log_line(line);
}

}  // namespace orvelle
