/*
 * Turns a Qt key and its modifiers into an X keysym and into the portal's trigger text. Function
 * keys and letters map by offset, other Latin-1 keys by their own code, and a short table covers
 * named keys; the trigger text puts modifier names before the keysym's X name.
 */
#include "platform/x11/x11_keys.h"

// X11 headers last: their macros break Qt headers included after them.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace orvelle {

unsigned long keysym_of_qt_key(Qt::Key key) {
    const int code = key;
    // Both ranges are contiguous: Qt::Key_F5 gives XK_F1 + 4, which is XK_F5.
    if (code >= Qt::Key_F1 && code <= Qt::Key_F35) {
        return XK_F1 + static_cast<unsigned long>(code - Qt::Key_F1);
    }
    // Qt names a printable Latin-1 key by its character, upper case for a
    // letter; the keysym of the unshifted key is the character itself, lower
    // case.
    if (code >= Qt::Key_A && code <= Qt::Key_Z) {
        return XK_a + static_cast<unsigned long>(code - Qt::Key_A);
    }
    // For printable Latin-1 the keysym equals the code point, so Qt::Key_Space maps to the keysym
    // of space.
    if (code >= Qt::Key_Space && code <= Qt::Key_ydiaeresis) {
        return static_cast<unsigned long>(code);
    }
    struct Pair {
        int qt;
        unsigned long keysym;
    };
    // Keys whose Qt and X codes differ; Key_Enter is the keypad Enter.
    static constexpr Pair kKeys[] = {
        {Qt::Key_Escape, XK_Escape},
        {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Return, XK_Return},
        {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Insert, XK_Insert},
        {Qt::Key_Delete, XK_Delete},
        {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print},
        {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End},
        {Qt::Key_Left, XK_Left},
        {Qt::Key_Up, XK_Up},
        {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Page_Up},
        {Qt::Key_PageDown, XK_Page_Down},
        {Qt::Key_Menu, XK_Menu},
        {Qt::Key_ScrollLock, XK_Scroll_Lock},
    };
    for (const Pair& pair : kKeys) {
        if (pair.qt == code) return pair.keysym;
    }
    return 0;
}

// Ctrl+Shift+A goes through XK_a to "CTRL+SHIFT+a". The modifiers always come in this fixed order,
// and an unmapped key gives an empty string.
QString portal_trigger_text(QKeyCombination hotkey) {
    const unsigned long keysym = keysym_of_qt_key(hotkey.key());
    const char* name = keysym != 0 ? XKeysymToString(keysym) : nullptr;
    if (name == nullptr) {
        return {};
    }
    QString text;
    const Qt::KeyboardModifiers modifiers = hotkey.keyboardModifiers();
    if (modifiers & Qt::ControlModifier) text += QStringLiteral("CTRL+");
    if (modifiers & Qt::AltModifier) text += QStringLiteral("ALT+");
    if (modifiers & Qt::ShiftModifier) text += QStringLiteral("SHIFT+");
    if (modifiers & Qt::MetaModifier) text += QStringLiteral("LOGO+");
    return text + QString::fromLatin1(name);
}

}  // namespace orvelle
