#pragma once

class QScreen;
class QWidget;

namespace orvelle {

// The screen the mouse pointer is on (the primary screen when none is): a
// window the user just asked for belongs where the user is looking.
QScreen* pointer_screen();

// Shows `window` centred on `screen` at its current size. With `activate` it
// is also raised and given the keyboard focus; without, it opens quietly and
// leaves the focus where it is.
void show_on_screen(QWidget* window, QScreen* screen, bool activate);

}  // namespace orvelle
