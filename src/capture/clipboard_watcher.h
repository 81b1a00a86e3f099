#pragma once

#include <QImage>
#include <functional>
#include <optional>

class QWidget;

namespace orvelle {

// Milliseconds between the end of one clipboard check and the next.
inline constexpr int kClipboardCheckIntervalMs = 2000;

// How long a reported clipboard change waits for the next one before it is
// checked. A program that takes the clipboard several times in a row (a
// screenshot tool offering its formats step by step) does so within about a
// millisecond: three owners set in a row by one program were reported 0.5
// and 0.7 ms after the first. One read after the burst instead of one per
// step; a burst spread wider costs one more read, and a decode only when the
// bytes differ. A clipboard manager that takes over later, after copying the
// data, brings equal bytes, which cost a read but no decode. The wait adds
// to every copy's way to the window, so it is kept short.
inline constexpr int kClipboardChangeDebounceMs = 10;

// The clipboard's content when it is a bitmap image; no image for text, files
// or an empty clipboard. The clipboard is only read; the image is decoded
// here, on the calling thread.
std::optional<QImage> get_clipboard_image();

// One clipboard check without arming the next (UI thread): reads the trigger
// mode, looks for a new image and records it, opening the prompt-choice
// window in mode "auto". While the UI loop runs, a new image is decoded and
// hashed on a worker and recorded when that is done; with no loop running
// (the first check at start-up) it is decoded here, before this returns.
void check_clipboard(QWidget* root);

// One check, then the next armed through UiDispatcher whatever happened in
// this one, so the chain never breaks. The first call also has every
// clipboard change the platform reports checked at once, after
// kClipboardChangeDebounceMs, between the periodic checks.
void check_clipboard_periodically(QWidget* root);

// Calls `use` on this (UI) thread with last_image. Its pixels are let go while
// nothing else uses them, where its encoded bytes are kept; they are then
// decoded again first, on a worker, and `use` runs when that is done (at once
// with no UI loop running). Not called when there is no last image, nor when
// its kept bytes no longer decode to it (an error line says so).
void use_last_image(std::function<void(const QImage&)> use);

// Whether a new image read by a check is still being decoded (for tests and
// benchmarks).
bool clipboard_check_pending();

}  // namespace orvelle
