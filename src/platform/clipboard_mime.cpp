/*
 * Reads the clipboard's image as encoded bytes, trying the listed types in preference order, and
 * hands a finished read to its callback either directly or through the UI dispatcher.
 */
#include "platform/clipboard_mime.h"

#include "base/ui_dispatcher.h"

#include <QMimeData>
#include <QStringList>
#include <QThread>

#include <utility>

namespace orvelle {

QByteArray read_encoded_clipboard_image(const QMimeData* mime) {
    if (mime == nullptr) {
        return {};
    }
    const QStringList formats = mime->formats();
    for (const char* type : kClipboardImageTypes) {
        if (formats.contains(QLatin1String(type))) {
            QByteArray bytes = mime->data(QLatin1String(type));
            // A type that is offered but yields no bytes does not end the search; the next type is
            // tried.
            if (!bytes.isEmpty()) {
                return bytes;
            }
        }
    }
    return {};
}

void deliver_clipboard_image(std::function<void(ClipboardImage)> done, ClipboardImage image) {
    // Level 0 means no event loop runs on this thread yet.
    if (QThread::currentThread()->loopLevel() == 0) {
        done(std::move(image));
        return;
    }
    UiDispatcher::post(0, [done = std::move(done), image = std::move(image)]() mutable {
        done(std::move(image));
    });
}

}  // namespace orvelle
