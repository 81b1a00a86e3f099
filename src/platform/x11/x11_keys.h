#pragma once

#include <QKeyCombination>
#include <QString>

namespace orvelle {

// The X keysym of a Qt key as it sits unshifted on the keyboard (a letter
// in lower case), or 0 for a key this program does not map.
unsigned long keysym_of_qt_key(Qt::Key key);

// The hotkey in the form the desktop's GlobalShortcuts portal takes as a
// preferred trigger ("CTRL+SHIFT+a", "F2"); empty for a key not mapped.
QString portal_trigger_text(QKeyCombination hotkey);

}  // namespace orvelle
