/*
 * Loads the bundled icon as a pixmap and derives an alpha-only menu bar template from a colour
 * copy of it. A missing file and an undecodable file throw separately, each naming the path.
 */
#include "tray/icon_image.h"

#include "storage/resource_files.h"

#include <QFileInfo>
#include <QImageReader>

#include <algorithm>

namespace orvelle {

QPixmap load_icon_image() {
    const QString path = resource_path(QStringLiteral("11.png"));
    if (!QFileInfo::exists(path)) {
        throw ResourceFileError(
            QStringLiteral("The icon file 11.png is missing (%1)").arg(path).toStdString());
    }
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull()) {
        throw ResourceFileError(QStringLiteral("The icon file 11.png cannot be read (%1): %2")
                                    .arg(path, reader.errorString())
                                    .toStdString());
    }
    return QPixmap::fromImage(image);
}

QImage menu_bar_template(const QImage& icon) {
    // The tile's blues keep their darkest channel below this; the white
    // drawing reaches 255, and its smoothed edges lie in between.
    constexpr int kTileLimit = 140;
    const QImage source = icon.convertToFormat(QImage::Format_ARGB32);
    QImage result(source.size(), QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            const QRgb pixel = in[x];
            // The darkest channel says how close a pixel is to white: white gives 255, while a
            // saturated blue stays low.
            const int lightness = std::min({qRed(pixel), qGreen(pixel), qBlue(pixel)});
            // Maps lightness above the tile limit onto 0..255: 140 or less gives 0, 255 gives 255,
            // and 200 gives 60*255/115 = 133 by integer division.
            const int coverage =
                std::clamp((lightness - kTileLimit) * 255 / (255 - kTileLimit), 0, 255);
            // Colour is dropped and the source alpha scales the coverage, so a transparent corner
            // stays transparent whatever its colour.
            out[x] = qRgba(0, 0, 0, coverage * qAlpha(pixel) / 255);
        }
    }
    // Keeps the icon's scale, so the template is drawn at the same logical size.
    result.setDevicePixelRatio(icon.devicePixelRatio());
    return result;
}

}  // namespace orvelle
