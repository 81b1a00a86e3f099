#pragma once

#include "platform/platform.h"

#include <QByteArray>

#include <functional>

class QMimeData;

namespace orvelle {

// One read of the clipboard's image, from asking its owner to the last byte,
// gets this long. An owner that has not delivered by then (it offered a type
// and never sends it, or stalled halfway) is skipped with one line; the next
// change or check asks again.
inline constexpr int kClipboardReadBudgetMs = 2000;

// The most bytes one clipboard image may bring; a larger offer is dropped
// whole. Far above any real screenshot: the largest image the watcher takes
// (64 million pixels) needs at most this as PNG.
inline constexpr qint64 kMaxClipboardImageBytes = qint64(256) << 20;

// The encoded image types read from the clipboard, best first: PNG, which
// screenshot tools put there, leads.
inline constexpr const char* kClipboardImageTypes[] = {
    "image/png", "image/bmp", "image/x-bmp", "image/jpeg", "image/gif", "image/tiff", "image/webp"};

// The bytes of the first encoded image type the clipboard offers, best first
// (PNG, which screenshot tools put there, leads); empty when it offers none.
// Only these types are read: asking for a decoded image makes the toolkit try
// about a dozen conversions, each waiting up to 5 s on an owner that stopped
// answering.
QByteArray read_encoded_clipboard_image(const QMimeData* mime);

// Hands a read's result to its `done` on the UI thread: at once when no UI
// loop runs (the first check at start-up), else queued through UiDispatcher,
// so that `done` never runs inside the call that started the read.
void deliver_clipboard_image(std::function<void(ClipboardImage)> done, ClipboardImage image);

}  // namespace orvelle
