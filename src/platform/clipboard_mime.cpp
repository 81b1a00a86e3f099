#include "platform/clipboard_mime.h"

#include <QMimeData>
#include <QStringList>

namespace orvelle {

QByteArray read_encoded_clipboard_image(const QMimeData* mime) {
    static constexpr const char* kImageTypes[] = {"image/png",  "image/bmp", "image/x-bmp",
                                                  "image/jpeg", "image/gif", "image/tiff",
                                                  "image/webp"};
    if (mime == nullptr) {
        return {};
    }
    const QStringList formats = mime->formats();
    for (const char* type : kImageTypes) {
        if (formats.contains(QLatin1String(type))) {
            QByteArray bytes = mime->data(QLatin1String(type));
            if (!bytes.isEmpty()) {
                return bytes;
            }
        }
    }
    return {};
}

}  // namespace orvelle
