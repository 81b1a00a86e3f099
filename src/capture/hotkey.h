#pragma once

#include "platform/key_listener.h"

class QWidget;

namespace orvelle {

// Key-listener thread.
void on_press(Key key);

// Key-listener thread: posts the window's opening to the UI thread.
void handle_hotkey(QWidget* root);

}  // namespace orvelle
