#pragma once

class QScreen;
class QWidget;

namespace orvelle {

// A window the user just asked for belongs where the user is looking.
QScreen* pointer_screen();

// Without `activate` it opens quietly and leaves the focus where it is.
void show_on_screen(QWidget* window, QScreen* screen, bool activate);

}  // namespace orvelle
