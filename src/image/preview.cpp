/*
 * Stretches an image to exactly the given pixel size with smooth filtering; a null image gives a
 * transparent canvas of that size instead.
 */
#include "image/preview.h"

namespace orvelle {

QImage preview_image(const QImage& image, QSize pixels) {
    if (image.isNull()) {
        QImage empty(pixels, QImage::Format_ARGB32_Premultiplied);
        empty.fill(Qt::transparent);
        return empty;
    }
    return image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace orvelle
