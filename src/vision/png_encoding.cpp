/*
 * Encodes a QImage as PNG bytes in memory, first converting it to a format without alpha when no
 * pixel is transparent; has_transparent_pixels scans the pixels and without_unused_alpha picks the
 * target format.
 */
#include "vision/png_encoding.h"

#include <QBuffer>
#include <QImageWriter>

namespace orvelle {
namespace {

// QImage::hasAlphaChannel() tells the format, not the pixels: clipboard images
// often come as ARGB32 with every pixel opaque.
bool has_transparent_pixels(const QImage& image) {
    if (!image.hasAlphaChannel()) {
        return false;
    }
    // Other alpha formats are converted so each pixel reads as one QRgb; premultiplied data keeps
    // the same alpha byte.
    const QImage argb = image.format() == QImage::Format_ARGB32 ||
                                image.format() == QImage::Format_ARGB32_Premultiplied
                            ? image
                            : image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            // The scan stops at the first pixel that is not fully opaque; an opaque image is read
            // to its end.
            if (qAlpha(line[x]) != 255) {
                return true;
            }
        }
    }
    return false;
}

QImage without_unused_alpha(const QImage& image) {
    if (!image.hasAlphaChannel() || has_transparent_pixels(image)) {
        return image;
    }
    // Wide and floating-point formats go to RGBX64; all others to 8-bit RGB32.
    switch (image.format()) {
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied:
        case QImage::Format_RGBA16FPx4:
        case QImage::Format_RGBA16FPx4_Premultiplied:
        case QImage::Format_RGBA32FPx4:
        case QImage::Format_RGBA32FPx4_Premultiplied:
            // Keeps the 16 bits per channel these formats carry.
            return image.convertToFormat(QImage::Format_RGBX64);
        default:
            return image.convertToFormat(QImage::Format_RGB32);
    }
}

}  // namespace

QByteArray encode_png(const QImage& image) {
    if (image.isNull()) {
        return {};
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // A failed write gives an empty array, as a null image does.
    if (!writer.write(without_unused_alpha(image))) {
        return {};
    }
    return png;
}

}  // namespace orvelle
