#pragma once

#include "platform/key_listener.h"

class QWidget;

namespace orvelle {

// The key listener's callback for every key press (key-listener thread).
void on_press(Key key);

// The hotkey decision (key-listener thread): in mode "hotkey" with a recorded
// image, posts the opening of the prompt-choice window to the UI thread.
void handle_hotkey(QWidget* root);

}  // namespace orvelle
