#pragma once

#include <QKeyCombination>
#include <QString>

namespace orvelle {

// As the key sits unshifted (a letter in lower case); 0 for a key not mapped.
unsigned long keysym_of_qt_key(Qt::Key key);

// "CTRL+SHIFT+a", "F2"; empty for a key not mapped.
QString portal_trigger_text(QKeyCombination hotkey);

}  // namespace orvelle
