#pragma once

#include <QImage>
#include <optional>

class QWidget;

namespace orvelle {

// Milliseconds between the end of one clipboard check and the next.
inline constexpr int kClipboardCheckIntervalMs = 2000;

// The clipboard's content when it is a bitmap image; no image for text, files
// or an empty clipboard. The clipboard is only read.
std::optional<QImage> get_clipboard_image();

// One clipboard check without arming the next (UI thread): reads the trigger mode, looks for a new
// image and records it, opening the prompt-choice window in mode "auto".
void check_clipboard(QWidget* root);

// One check, then the next armed through UiDispatcher whatever happened in
// this one, so the chain never breaks.
void check_clipboard_periodically(QWidget* root);

}  // namespace orvelle
