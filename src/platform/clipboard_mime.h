#pragma once

#include "platform/platform.h"

#include <QByteArray>

#include <functional>

class QMimeData;

namespace orvelle {

// From asking the owner to the last byte. An owner that has not delivered by
// then is skipped with one line; the next change or check asks again.
inline constexpr int kClipboardReadBudgetMs = 2000;

// The largest image the watcher takes needs at most this as PNG; a larger
// offer is dropped whole.
inline constexpr qint64 kMaxClipboardImageBytes = qint64(256) << 20;

// Best first: PNG, which screenshot tools put there, leads.
inline constexpr const char* kClipboardImageTypes[] = {
    "image/png", "image/bmp", "image/x-bmp", "image/jpeg", "image/gif", "image/tiff", "image/webp"};

// Only encoded types are read: asking for a decoded image makes Qt try about
// a dozen conversions, each waiting up to 5 s on an owner that stopped
// answering.
QByteArray read_encoded_clipboard_image(const QMimeData* mime);

// Queued while the UI loop runs, so that `done` never runs inside the call
// that started the read; at once before it.
void deliver_clipboard_image(std::function<void(ClipboardImage)> done, ClipboardImage image);

}  // namespace orvelle
